// Replays the committed fuzz corpus through the compiler in the normal build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lang/evl_compile.h"
#include "tests/support/files.h"

namespace {

// Parses each corpus file and then compiles the same text, and requires both to agree on the
// result and the error code.
TEST(FuzzCorpus, EveryInputCompilesOrFailsCleanly) {
    const char* data = std::getenv("PAGEWELL_TEST_DATA");
    ASSERT_NE(data, nullptr);
    // The corpus lives beside the test data folder, which need not exist.
    std::filesystem::path tests = data;
    // A path with a trailing slash has no filename, so "tests/data/" first becomes "tests/data";
    // its parent is then "tests" in both spellings.
    if (!tests.has_filename()) tests = tests.parent_path();
    const std::filesystem::path dir = tests.parent_path() / "fuzz" / "lang_compile" / "corpus";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int files = 0;
    // One compiler serves the whole corpus, so state left behind by one input would show up in the
    // next.
    evl_compiler compiler;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = read_whole_file(entry.path());
        ++files;
        const int length = static_cast<int>(text.size());
        evl_compile_context& ctx = compiler.context();
        const int r = ctx.parse(text.data(), length);
        EXPECT_EQ(r == 0, ctx.error_code == 0) << entry.path();
        if (r == 0) {
            EXPECT_TRUE(ctx.root) << entry.path();
        } else {
            EXPECT_GE(ctx.error_code, 1) << entry.path();
            EXPECT_LE(ctx.error_code, 12) << entry.path();
            // The offset may equal the length, since an error can lie at the end of the text.
            EXPECT_GE(ctx.error_offset, 0) << entry.path();
            EXPECT_LE(ctx.error_offset, length) << entry.path();
        }
        // Saved before compile, which works on the same context and can overwrite the code.
        const int code = ctx.error_code;
        EXPECT_EQ(compiler.compile(text.data(), length, nullptr), r) << entry.path();
        EXPECT_EQ(ctx.error_code, code) << entry.path();
    }
    // An empty folder must not count as a pass.
    EXPECT_GT(files, 0);
}

}  // namespace
