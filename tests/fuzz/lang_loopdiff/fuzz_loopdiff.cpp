// Runs texts with the loop code off and on and aborts when anything differs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/lang_loopdiff/loopdiff_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string report;
    if (!loopdiff_fuzz_case(data, size, &report)) {
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::abort();
    }
    return 0;
}
