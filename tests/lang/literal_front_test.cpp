/*
 * Pins unescape_literal, which turns the raw characters of a string literal into bytes, and the
 * hex_digit_value lookup beneath such escapes, by comparing chosen inputs with exact results.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang/evl_format.h"

namespace {

TEST(UnescapeLiteral, DecodesEscapes) {
    const struct {
        std::string source, decoded;
    } cases[] = {
        {"a\\tb", "a\tb"},           {"\\n\\r\\t", "\n\r\t"},     {"\\q\\'\\\"", "q'\""},
        {"\\\\", "\\"},              {"\\u0041", "A"},            {"x\\u003", "x0"},  // missing digits count as 0
        {"\\uZZ41", "A"},            {"\\u00e9", "\xc3\xa9"},     {"\\u20AC!", "\xe2\x82\xac!"},
        {std::string("\\u0000"), std::string(1, '\0')},            {"\\uD800", ""},  // a lone surrogate
        {"ab\\", "ab"},              {"", ""},                    {"\x80\xff", "\x80\xff"},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that a decoder which appended to its output, or left it alone for an
        // empty source, would fail.
        std::string out = "previous";
        EXPECT_TRUE(unescape_literal(c.source.data(), static_cast<int>(c.source.size()), out));
        EXPECT_EQ(out, c.decoded) << c.source;
    }
    // Only the given length is read.
    std::string out;
    unescape_literal("\\u0041BCD", 4, out);
    EXPECT_EQ(out, std::string(1, '\0'));
}

TEST(UnescapeLiteral, HexDigitValues) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('A'), 10);
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('g'), 0);
    EXPECT_EQ(hex_digit_value(0xB9), 0);
}

}  // namespace
