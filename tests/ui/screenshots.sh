#!/usr/bin/env bash
# Renews the reference pictures in tests/ui/screenshots/: every window of the
# program in English, Italian, Russian and Chinese, on screens of 800x600 and
# 1280x1024, each on its own virtual display with a window manager.
#   tests/ui/screenshots.sh [BUILD_DIR]     default build/release
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(realpath "${1:-$repo/build/release}")/tests/ui/ui_screenshots"
out="$repo/tests/ui/screenshots"
[ -x "$bin" ] || { echo "screenshots: build ui_screenshots first" >&2; exit 2; }
for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (apt-get install xvfb openbox)" >&2; exit 2; }
done
rm -rf "$out"
mkdir -p "$out"
display=77
for size in 800x600 1280x1024; do
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  DISPLAY=":$display" openbox >/dev/null 2>&1 &
  wm=$!
  sleep 1
  status=0
  DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$bin" "$out" "-$size" || status=$?
  kill "$wm" "$xvfb"
  wait "$wm" "$xvfb" 2>/dev/null || true
  [ "$status" -eq 0 ] || exit "$status"
  display=$((display + 1))
done
echo "screenshots: $(ls "$out" | wc -l) pictures in $out ($(du -sh "$out" | cut -f1))"
