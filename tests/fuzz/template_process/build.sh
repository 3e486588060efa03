#!/usr/bin/env bash
# Builds the template fuzzer with clang's libFuzzer, ASan and UBSan, outside CMake:
# the processor with the general and runtime libraries bound to the stand-in's
# servers over a small plant built from tests/data/monitor.
#   tests/fuzz/template_process/build.sh [out-dir]      (default build/fuzz)
# Run, seeded with the page fixtures (new inputs go to a scratch folder; merge the
# few that add coverage into corpus/ with -merge=1):
#   build/fuzz/fuzz_template -jobs=2 -workers=2 -max_total_time=1800 -max_len=4096 -timeout=10 \
#     -rss_limit_mb=2048 -dict=tests/fuzz/html_parse/html.dict \
#     build/fuzz/template-corpus tests/fuzz/template_process/corpus tests/data/template/pages
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
CXX="${CXX:-clang++}"
bison -Wall -Werror -o "$out/evl_parser.cpp" "$root/lang/evl_parser.y"
srcs=("$root"/core/*.cpp "$root"/lang/*.cpp "$out/evl_parser.cpp" "$root"/html/*.cpp "$root"/template/*.cpp
      "$root"/runtime/*.cpp "$root"/monitor/*.cpp "$root"/platform/com/*.cpp "$root"/platform/file/*.cpp "$root"/platform/gdi/*.cpp
      "$root"/tests/fuzz/template_process/template_case.cpp "$root"/tests/fuzz/template_process/fuzz_template.cpp
      "$root"/tests/fuzz/template_process/no_remote_nodes.cpp)
"$CXX" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -DPW_TEST_DATA="\"$root/tests/data\"" -I"$root" -I"$out" $(pkg-config --cflags cairo fontconfig libpng) "${srcs[@]}" \
  $(pkg-config --libs cairo fontconfig libpng) -lpthread -o "$out/fuzz_template"
echo "$out/fuzz_template"
