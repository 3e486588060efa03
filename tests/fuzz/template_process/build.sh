#!/usr/bin/env bash
# Builds the template fuzzer with clang's libFuzzer, ASan and UBSan, outside CMake:
# the processor with the general and runtime libraries and the trend control,
# bound to the stand-in's servers over a small plant built from tests/data/monitor.
# Loops run under a step budget (tests/fuzz/step_budget.h); leak reports skip
# only what lsan.supp beside this script lists.
#   tests/fuzz/template_process/build.sh [out-dir]      (default build/fuzz)
# Run, seeded with the page fixtures (new inputs go to a scratch folder; merge the
# few that add coverage into corpus/ with -merge=1):
#   build/fuzz/fuzz_template -jobs=2 -workers=2 -max_total_time=1800 -max_len=4096 -timeout=10 \
#     -rss_limit_mb=2048 -dict=tests/fuzz/html_parse/html.dict \
#     build/fuzz/template-corpus tests/fuzz/template_process/corpus tests/data/template/pages
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../fuzz-build.sh"
PW_FUZZ_HARNESS_FLAGS="-DPW_TEST_DATA=\\\"$pw_fuzz_root/tests/data\\\" -DPW_FUZZ_LSAN_SUPP=\\\"$here/lsan.supp\\\"" \
pw_fuzz_build fuzz_template "${1:-$pw_fuzz_root/build/fuzz}" core lang html runtime -- \
  "$here/template_case.cpp" "$here/fuzz_template.cpp" "$here/no_remote_nodes.cpp" "$here/../step_budget.cpp"
