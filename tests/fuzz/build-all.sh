#!/usr/bin/env bash
# Builds every fuzz target (each tests/fuzz/*/build.sh) into OUT-DIR and runs
# each once over a few inputs, so a target that no longer compiles, links or
# starts fails the test suite (CTest test FuzzTargetsBuild). It does not fuzz.
#   tests/fuzz/build-all.sh [out-dir]      (default build/fuzz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../../build/fuzz}"
mkdir -p "$out"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# A loop that never ends by itself: the step budget ends it. (Written first so
# that nothing is ever written into a committed corpus.)
mkdir -p "$scratch/seeds"
printf 'VAR x = 0; while 1 do x = x + 1' > "$scratch/seeds/endless-loop"
printf '<P><!--$QV VAR x = 0; while 1 do x = x + 1--><!--$QV VALUE x--></P>' > "$scratch/seeds/endless-loop.html"
status=0
for script in "$here"/*/build.sh; do
  target="$(basename "$(dirname "$script")")"
  echo "== $target"
  if ! exe="$("$script" "$out" | tail -n 1)"; then
    echo "FAILED: $script does not build"
    status=1
    continue
  fi
  inputs=("$scratch/seeds")
  [ -d "$here/$target/corpus" ] && inputs+=("$here/$target/corpus")
  if ! (cd "$scratch" && timeout 300 "$exe" -runs=0 -timeout=20 "${inputs[@]}" > "$scratch/$target.log" 2>&1); then
    tail -n 40 "$scratch/$target.log"
    echo "FAILED: $exe on its seeds"
    status=1
  fi
done
exit $status
