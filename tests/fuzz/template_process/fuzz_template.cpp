// libFuzzer entry points of the template fuzz target (build.sh).
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/template_process/template_case.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!template_case_init(PW_TEST_DATA)) {
        std::fprintf(stderr, "fuzz_template: cannot build the plant\n");
        std::abort();
    }
    std::atexit(template_case_done);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    template_case_run(data, size);
    return 0;
}
