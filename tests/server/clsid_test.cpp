/*
 * Checks the conversion from byte text to UTF-16 and the parser for class identifiers in narrow
 * and wide text. The parser accepts only the exact braced form, and on failure it must also clear
 * the GUID it was given.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "server/clsid.h"

namespace {

TEST(AnsiToWide, ExactLengthAndMultiByte) {
    std::u16string w = u"stale";
    ansi_to_wide("ab\xC3\xA9z", 4, w);  // stops after the two bytes of e-acute
    EXPECT_EQ(w, u"ab\u00e9");
    ansi_to_wide("abc", 0, w);
    EXPECT_TRUE(w.empty());
    // The length decides where the text ends, so a NUL inside it is copied like any other
    // character.
    std::string with_nul("a\0b", 3);
    ansi_to_wide(with_nul.data(), 3, w);
    EXPECT_EQ(w, std::u16string(u"a\0b", 3));
}

TEST(Clsid, StrictBracedForm) {
    GUID g;
    ASSERT_EQ(clsid_from_text("{00112233-4455-6677-8899-AaBbCcDdEeFf}", g), 0);
    EXPECT_EQ(g.Data1, 0x00112233u);
    EXPECT_EQ(g.Data2, 0x4455);
    EXPECT_EQ(g.Data3, 0x6677);
    const std::uint8_t d4[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(g.Data4, d4, 8), 0);
    EXPECT_EQ(clsid_from_wide_text(u"{00112233-4455-6677-8899-aabbccddeeff}", g), 0);
    // A wide character whose low byte is a hex digit is still no digit.
    EXPECT_EQ(clsid_from_wide_text(u"{00112233-4455-6677-8899-aabbccddee\u0146f}", g), CLSID_TEXT_INVALID);
    // g still held the identifier parsed before, so this shows that a failed parse clears it.
    // U+0146 has the low byte 0x46, an 'F'.
    EXPECT_EQ(g, GUID{});

    const char* bad[] = {
        "00112233-4455-6677-8899-aabbccddeeff",    "{00112233-4455-6677-8899-aabbccddeeff",
        "{00112233-4455-6677-8899-aabbccddeeff} ", "{0011223-34455-6677-8899-aabbccddeeff}",
        "{00112233-4455-6677-8899-aabbccddeefg}", "{+0112233-4455-6677-8899-aabbccddeeff}",
        "", "Some.ProgId",
    };
    for (const char* b : bad) {
        EXPECT_EQ(clsid_from_text(b, g), CLSID_TEXT_INVALID) << b;
        EXPECT_EQ(g, GUID{}) << b;
    }
    EXPECT_EQ(clsid_from_text(nullptr, g), CLSID_TEXT_INVALID);
}

}  // namespace
