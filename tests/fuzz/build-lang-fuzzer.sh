#!/usr/bin/env bash
# Builds a fuzzer over the expression language with clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/build-lang-fuzzer.sh HARNESS.cpp NAME [out-dir]   (default build/fuzz)
# PW_FUZZ_EXTRA_SOURCES: further sources of the harness, separated by blanks.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
harness="$1"
name="$2"
out="${3:-$root/build/fuzz}"
mkdir -p "$out"
bison -Wall -Werror -o "$out/evl_parser.cpp" "$root/lang/evl_parser.y"
read -r -a extra <<< "${PW_FUZZ_EXTRA_SOURCES:-}"
srcs=("$root"/core/*.cpp "$root"/lang/*.cpp "$out/evl_parser.cpp" "$harness" "${extra[@]}")
clang++-14 -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$root" "${srcs[@]}" -o "$out/$name"
echo "$out/$name"
