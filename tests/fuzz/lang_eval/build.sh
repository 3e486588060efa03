#!/usr/bin/env bash
# Builds the evaluation fuzzer with clang's libFuzzer, ASan and UBSan. Loops run
# under a step budget (tests/fuzz/step_budget.h).
#   tests/fuzz/lang_eval/build.sh [out-dir]      (default build/fuzz)
# Run with leak detection (every input must end with nothing left; the seeds
# in corpus/ are lists that hold themselves):
#       build/fuzz/fuzz_lang_eval -jobs=2 -workers=2 -max_len=512 -timeout=5 -detect_leaks=1 \
#         -dict=tests/fuzz/lang_compile/evl.dict build/fuzz/eval-corpus tests/fuzz/lang_eval/corpus \
#         tests/fuzz/lang_compile/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../fuzz-build.sh"
pw_fuzz_build fuzz_lang_eval "${1:-$pw_fuzz_root/build/fuzz}" core lang -- \
  "$here/fuzz_eval.cpp" "$here/../step_budget.cpp"
