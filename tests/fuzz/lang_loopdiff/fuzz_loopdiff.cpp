// Runs texts with the loop code off and on and aborts when anything differs.
// With PAGEWELL_LOOPDIFF_KEEP_GOING set, a difference is only counted (the
// first few are printed), so a run can go on looking for crashes and
// sanitizer reports while a known difference is still open.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/lang_loopdiff/loopdiff_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool keep_going = std::getenv("PAGEWELL_LOOPDIFF_KEEP_GOING") != nullptr;
    static long differences = 0;
    std::string report;
    if (!loopdiff_fuzz_case(data, size, &report)) {
        if (!keep_going) {
            std::fwrite(report.data(), 1, report.size(), stderr);
            std::abort();
        }
        if (++differences <= 3 || differences % 1000 == 0) {
            std::fprintf(stderr, "difference %ld\n", differences);
            if (differences <= 3) std::fwrite(report.data(), 1, report.size(), stderr);
        }
    }
    return 0;
}
