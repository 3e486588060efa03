/*
 * Checks how text files are normalised on reading: a leading UTF-8 byte order mark is dropped and
 * CR LF becomes LF. The table runs through both the in-place fold and the stream reader, which
 * must agree.
 */
#include "core/text_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

TEST(TextFile, FoldsTheMarkAndCrLfOnly) {
    const std::string bom = "\xEF\xBB\xBF";
    // Cases with a NUL byte give their length explicitly, since a plain literal would end there.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\nb\n"},
        {bom + "a\r\nb", "a\nb"},
        {bom, ""},
        {bom + bom + "x", bom + "x"},        // only the first is a mark
        {"x" + bom, "x" + bom},              // inside the text it is a character
        {"a\r\r\nb\rc\r", "a\r\nb\rc\r"},    // a lone CR stays
        {"\xEF\xBB" "a", "\xEF\xBB" "a"},    // a part of a mark is text
        {std::string("a\0\r\nb", 5), std::string("a\0\nb", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string t = c.in;
        text_fold(t);
        EXPECT_EQ(t, c.out);
        std::istringstream in(c.in);
        std::string s;
        ASSERT_TRUE(read_text_stream(in, s));
        EXPECT_EQ(s, c.out);
    }
}

TEST(TextFile, CrLfAcrossTheReadBuffer) {
    // The CR is byte 65536, so a reader taking 64 KiB blocks meets the LF only in the next one.
    std::string text(65535, 'x');
    text += "\r\n";
    std::istringstream in(text);
    std::string out;
    ASSERT_TRUE(read_text_stream(in, out));
    EXPECT_EQ(out, std::string(65535, 'x') + "\n");
}

TEST(TextFile, ReadsAFileOrSaysItCannot) {
    temp_folder dir;
    ASSERT_TRUE(write_whole_file(dir.file("t.txt"), "\xEF\xBB\xBFone\r\ntwo"));
    std::string out = "stale";
    EXPECT_TRUE(read_text_file(dir.file("t.txt"), out));
    EXPECT_EQ(out, "one\ntwo");
    // A failed read also clears the output, so old text cannot pass for file content.
    EXPECT_FALSE(read_text_file(dir.file("missing.txt"), out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(read_text_file(dir.path(), out));  // a folder is no text file
}
