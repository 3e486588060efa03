#!/usr/bin/env bash
# Builds the compile fuzzer with clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/lang_compile/build.sh [out-dir]      (default build/fuzz)
# Run:  build/fuzz/fuzz_lang_compile -jobs=2 -workers=2 -max_len=4096 \
#         build/fuzz/corpus tests/fuzz/lang_compile/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../fuzz-build.sh"
pw_fuzz_build fuzz_lang_compile "${1:-$pw_fuzz_root/build/fuzz}" core lang -- \
  "$here/fuzz_compile.cpp" "$here/../step_budget.cpp"
