#!/usr/bin/env bash
# Builds the compile fuzzer with clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/lang_compile/build.sh [out-dir]      (default build/fuzz)
# Run:  build/fuzz/fuzz_lang_compile -jobs=2 -workers=2 -max_len=4096 \
#         build/fuzz/corpus tests/fuzz/lang_compile/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
bison -Wall -Werror -o "$out/evl_parser.cpp" "$root/lang/evl_parser.y"
srcs=("$root"/core/*.cpp "$root"/lang/*.cpp "$out/evl_parser.cpp" "$here/fuzz_compile.cpp")
clang++-14 -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$root" "${srcs[@]}" -o "$out/fuzz_lang_compile"
echo "$out/fuzz_lang_compile"
