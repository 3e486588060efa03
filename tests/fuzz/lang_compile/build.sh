#!/usr/bin/env bash
# Builds the compile fuzzer with clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/lang_compile/build.sh [out-dir]      (default build/fuzz)
# Run:  build/fuzz/fuzz_lang_compile -jobs=2 -workers=2 -max_len=4096 \
#         build/fuzz/corpus tests/fuzz/lang_compile/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../build-lang-fuzzer.sh" "$here/fuzz_compile.cpp" fuzz_lang_compile "$@"
