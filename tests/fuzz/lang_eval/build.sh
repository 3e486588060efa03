#!/usr/bin/env bash
# Builds the evaluation fuzzer with clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/lang_eval/build.sh [out-dir]      (default build/fuzz)
# Run with leak detection (every input must end with nothing left; the seeds
# in corpus/ are lists that hold themselves):
#       build/fuzz/fuzz_lang_eval -jobs=2 -workers=2 -max_len=512 -timeout=5 -detect_leaks=1 \
#         -dict=tests/fuzz/lang_compile/evl.dict build/fuzz/eval-corpus tests/fuzz/lang_eval/corpus \
#         tests/fuzz/lang_compile/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../build-lang-fuzzer.sh" "$here/fuzz_eval.cpp" fuzz_lang_eval "$@"
