#!/usr/bin/env bash
# Builds the HTML parse fuzzer with clang's libFuzzer, ASan and UBSan, outside CMake.
#   tests/fuzz/html_parse/build.sh [out-dir]      (default build/fuzz)
# Run it, for example for ten minutes on the committed corpus (new inputs go to a
# scratch folder; merge only the few that add coverage back with -merge=1):
#   build/fuzz/fuzz_html_parse -max_total_time=600 -max_len=8192 -dict=tests/fuzz/html_parse/html.dict /tmp/html-corpus tests/fuzz/html_parse/corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../fuzz-build.sh"
pw_fuzz_build fuzz_html_parse "${1:-$pw_fuzz_root/build/fuzz}" core html -- "$here/fuzz_html_parse.cpp"
