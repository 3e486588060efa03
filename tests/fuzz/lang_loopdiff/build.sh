#!/usr/bin/env bash
# Builds the fuzzer that compares the loop code with the tree walk, with
# clang's libFuzzer, ASan and UBSan.
#   tests/fuzz/lang_loopdiff/build.sh [out-dir]      (default build/fuzz)
# Run (texts whose loops are not bounded by the text itself are skipped):
#   build/fuzz/fuzz_lang_loopdiff -jobs=2 -workers=2 -max_len=2048 -timeout=10 \
#     -rss_limit_mb=2048 -dict=tests/fuzz/lang_loopdiff/loopdiff.dict build/fuzz/loopdiff-corpus tests/fuzz/lang_loopdiff/corpus
# New seeds from the generator: build/release/tests/tools/loopgen --first N --count M --out DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../fuzz-build.sh"
pw_fuzz_build fuzz_lang_loopdiff "${1:-$pw_fuzz_root/build/fuzz}" core lang -- \
  "$here/fuzz_loopdiff.cpp" "$here/loopdiff_case.cpp" "$pw_fuzz_root/tests/tools/loopdiff_lib.cpp" \
  "$pw_fuzz_root/tests/tools/loopgen.cpp" "$here/../step_budget.cpp"
