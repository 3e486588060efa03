// Replays the template fuzzer's committed corpus in the normal build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fuzz/template_process/template_case.h"
#include "tests/support/files.h"

namespace {

TEST(TemplateFuzzCorpus, ReplaysAgainstTheStandIn) {
    const char* data = std::getenv("PAGEWELL_TEST_DATA");
    // Fatal, because the next line hands the pointer to template_case_init.
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(template_case_init(data));
    int files = 0;
    // The order of directory entries is unspecified, so no seed may rely on another having run
    // before it.
    for (const auto& entry : std::filesystem::directory_iterator(PW_TEMPLATE_FUZZ_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        std::string text = read_whole_file(entry.path());
        std::string page = template_case_run(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // The seed that reads the plant shows its values.
        if (entry.path().filename() == "runtime_values.html") {
            EXPECT_NE(page.find("<P>TEMP1</P>"), std::string::npos) << page;
            // Error marks such as {#ERROR:PRINT_OBJECT} contain a '#', so one anywhere in the page
            // means a value failed.
            EXPECT_EQ(page.find("#"), std::string::npos) << page;
        }
        ++files;
    }
    template_case_done();
    // An empty corpus folder would otherwise pass without replaying anything.
    EXPECT_GT(files, 0);
}

}  // namespace
