#!/usr/bin/env bash
# Builds the evaluation fuzzer with clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/lang_eval/build.sh [out-dir]      (default build/fuzz)
# Run:  build/fuzz/fuzz_lang_eval -jobs=4 -workers=4 -max_len=512 -timeout=5 \
#         -dict=tests/fuzz/lang_compile/evl.dict build/fuzz/eval-corpus tests/fuzz/lang_compile/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${1:-$root/build/fuzz}"
mkdir -p "$out"
bison -Wall -Werror -o "$out/evl_parser.cpp" "$root/lang/evl_parser.y"
srcs=("$root"/core/*.cpp "$root"/lang/*.cpp "$out/evl_parser.cpp" "$here/fuzz_eval.cpp")
clang++-14 -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$root" "${srcs[@]}" -o "$out/fuzz_lang_eval"
echo "$out/fuzz_lang_eval"
