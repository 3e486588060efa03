// Replays the loop-code fuzzer's committed corpus in the normal build,
// through the same case as the fuzz target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fuzz/lang_loopdiff/loopdiff_case.h"
#include "tests/support/files.h"

namespace {

TEST(LoopDiffFuzzCorpus, EveryInputRunsAlikeBothWays) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(PW_LOOPDIFF_FUZZ_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = read_whole_file(entry.path());
        std::string report;
        EXPECT_TRUE(loopdiff_fuzz_case(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &report))
            << entry.path() << "\n" << report;
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
