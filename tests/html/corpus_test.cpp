/*
 * Replays the regular files of the corpus folder through one parse and two prints of the same
 * tree, so printing must leave the tree unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "html/html_object.h"
#include "html/html_printer.h"
#include "tests/support/files.h"

namespace {

// Every input the fuzzer kept parses, prints, and prints the same bytes again.
TEST(FuzzCorpus, ReplaysThroughParseAndPrint) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(PW_HTML_FUZZ_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = read_whole_file(entry.path());
        rc_ptr<html_document> doc = rc_make<html_document>();
        bool ok = doc->parse(bytes.data(), bytes.size());
        std::ostringstream a, b;
        doc->print(a, PRINT_NORMALIZED);
        doc->print(b, PRINT_NORMALIZED);
        EXPECT_EQ(a.str(), b.str()) << entry.path();
        // A failed parse leaves nothing to print.
        if (!ok) {
            EXPECT_EQ(a.str(), "") << entry.path();
        }
        ++files;
    }
    // Fails on an empty folder, where the loop would have checked nothing.
    EXPECT_GT(files, 0);
}

}  // namespace
