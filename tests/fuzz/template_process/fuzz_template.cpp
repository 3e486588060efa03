// libFuzzer entry points of the template fuzz target (build.sh).
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/step_budget.h"
#include "tests/fuzz/template_process/template_case.h"

// Leak reports skip only the third-party caches that lsan.supp lists.
extern "C" const char* __lsan_default_options() { return "suppressions=" PW_FUZZ_LSAN_SUPP; }

namespace {
// Passes of all loops of one page.
constexpr std::int64_t max_steps = 20000;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!template_case_init(PW_TEST_DATA)) {
        std::fprintf(stderr, "fuzz_template: cannot build the plant\n");
        std::abort();
    }
    std::atexit(template_case_done);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_set_step_budget(max_steps);
    template_case_run(data, size);
    return 0;
}
