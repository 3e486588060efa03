#!/usr/bin/env bash
# Builds the HTML parse fuzzer with clang's libFuzzer, ASan and UBSan, outside CMake.
#   tests/fuzz/html_parse/build.sh [out-dir]      (default build/fuzz)
# Run it, for example for ten minutes on the committed corpus (new inputs go to a
# scratch folder; merge only the few that add coverage back with -merge=1):
#   build/fuzz/fuzz_html_parse -max_total_time=600 -max_len=8192 -dict=tests/fuzz/html_parse/html.dict /tmp/html-corpus tests/fuzz/html_parse/corpus
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
CXX="${CXX:-clang++}"
"$CXX" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" \
  "$root"/core/*.cpp "$root"/html/*.cpp "$root"/tests/fuzz/html_parse/fuzz_html_parse.cpp \
  -o "$out/fuzz_html_parse"
echo "$out/fuzz_html_parse"
