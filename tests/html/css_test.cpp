/*
 * Checks the CSS helpers against tables of inputs and exact results: style text to a list of pairs
 * and back, lengths and their conversion, the font shorthand, and colors. Where a failing call
 * must still write its result, the test starts from odd values to see it. The pixels-per-inch
 * setting outlives a test: the conversion test changes it and must put it back, because the font
 * heights expect 96.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "html/css.h"

namespace {

// Writes the list as [name|value] items so that it compares as one string. A name without a value
// must carry an empty string, not null, since the value is appended as it is.
std::string pairs_text(const char* style) {
    html_element* pairs = nullptr;
    EXPECT_TRUE(css_parse_style(style, pairs));
    std::string s;
    for (html_element* e = pairs; e; e = e->next) {
        html_attr* a = as_attr(e);
        s += std::string("[") + a->name + "|" + a->value + "]";
    }
    release_element_list(pairs);
    return s;
}

// The parser returns true even where it finds no pair, so a bad start such as "!x:1" shows only as
// an empty list. An open quote takes the rest, ";" included.
TEST(Style, ParsesDeclarations) {
    struct c {
        const char* in;
        const char* out;
    } cases[] = {
        {"width:100px; color=red ;", "[width|100px][color|red]"},
        {"font-family: 'a;b' , \"c\\\"d;e\"; x_y : 1 /* c */ 2 ;", "[font-family|'a;b' , \"c\\\"d;e\"][x_y|1  2]"},
        {"/*c*/width:1px", "[width|1px]"},
        // Blanks and comments in any order before a name.
        {"/*c*/ width:1px; /*a*/ /*b*/\n color : blue", "[width|1px][color|blue]"},
        {"nowrap; Margin:0", "[nowrap|]"},  // the ";" is passed only after a value
        {"a b:c", "[a|][b|c]"},
        {"a:'unterminated; b:1", "[a|'unterminated; b:1]"},
        {"a:/* open", "[a|]"},
        {"", ""},
        {"  ;x:1", ""},
        {"!x:1", ""},
    };
    for (const c& x : cases) EXPECT_EQ(pairs_text(x.in), x.out) << x.in;
}

// An override replaces the pair of exactly its name: color:red takes the place of color:blue,
// while Color:green stays. Overrides not used that way follow at the end in their order, so black
// comes after margin.
TEST(Style, WritesWithOverridesInPlace) {
    html_element* pairs = nullptr;
    html_element* over = nullptr;
    css_parse_style("font-size:10pt; color:blue; Color:green", pairs);
    css_parse_style("color:red; margin:0; color:black", over);
    std::string out = "junk";
    EXPECT_TRUE(css_write_style(pairs, over, out));
    EXPECT_EQ(out, "font-size:10pt; color:red; Color:green; margin:0; color:black;");
    EXPECT_TRUE(css_write_style(nullptr, nullptr, out));
    EXPECT_EQ(out, "");
    release_element_list(pairs);
    release_element_list(over);
}

// The consumed count runs to the end of the number, leading blanks included and the unit left out:
// " 12 PX" gives 3. An "e" without exponent digits is not part of the number, so "1ex" is 1 ex.
// Too large a number fails, too small a one reads as 0.
TEST(Length, NumbersAndUnits) {
    struct c {
        const char* in;
        bool ok;
        double value;
        int unit, consumed;
    } cases[] = {
        {"12pt", true, 12, CSS_UNIT_PT, 2},
        {" 12 PX", true, 12, CSS_UNIT_PX, 3},
        {"3", true, 3, CSS_UNIT_NONE, 1},
        {"3  ", true, 3, CSS_UNIT_NONE, 1},
        {"-1.5e1%", true, -15, CSS_UNIT_PERCENT, 6},
        {"+.5in", true, 0.5, CSS_UNIT_IN, 3},
        {"2.em", true, 2, CSS_UNIT_EM, 2},
        {"1ex", true, 1, CSS_UNIT_EX, 1},
        {"1e", true, 1, CSS_UNIT_NONE, 1},
        {"7 furlongs", true, 7, CSS_UNIT_NONE, 1},
        {"em", false, 0, CSS_UNIT_NONE, 0},
        {"", false, 0, CSS_UNIT_NONE, 0},
        {".", false, 0, CSS_UNIT_NONE, 0},
        {"inf", false, 0, CSS_UNIT_NONE, 0},
        {"nan", false, 0, CSS_UNIT_NONE, 0},
        {"1e999", false, 0, CSS_UNIT_NONE, 0},
        {"1e-999mm", true, 0, CSS_UNIT_MM, 6},
    };
    for (const c& x : cases) {
        // No row expects these values, so a failing call must be seen to set consumed to 0; the
        // other two are compared only on success.
        double v = -99;
        int unit = 99, consumed = 99;
        EXPECT_EQ(css_parse_length(x.in, &v, &unit, &consumed), x.ok) << x.in;
        EXPECT_EQ(consumed, x.consumed) << x.in;
        if (x.ok) {
            EXPECT_EQ(v, x.value) << x.in;
            EXPECT_EQ(unit, x.unit) << x.in;
        }
    }
    // Hexadecimal is not a length: "0x10" reads as 0 followed by x.
    double v = -1;
    int consumed = 0;
    EXPECT_TRUE(css_parse_length("0x10", &v, nullptr, &consumed));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(consumed, 1);
}

TEST(Length, Conversions) {
    double out = -1;
    EXPECT_TRUE(css_convert_length(1, CSS_UNIT_IN, CSS_UNIT_PT, &out));
    EXPECT_EQ(out, 72);
    EXPECT_TRUE(css_convert_length(1, CSS_UNIT_IN, CSS_UNIT_PX, &out));
    EXPECT_EQ(out, 95.99999999999999);
    EXPECT_TRUE(css_convert_length(25.4, CSS_UNIT_MM, CSS_UNIT_CM, &out));
    EXPECT_DOUBLE_EQ(out, 2.54);
    EXPECT_TRUE(css_convert_length(6, CSS_UNIT_PC, CSS_UNIT_IN, &out));
    EXPECT_DOUBLE_EQ(out, 1);
    // Equal units convert even where no factor exists, as for em; em to pixels has none, fails and
    // sets the result to 0.
    EXPECT_TRUE(css_convert_length(2, CSS_UNIT_EM, CSS_UNIT_EM, &out));
    EXPECT_EQ(out, 2);
    EXPECT_FALSE(css_convert_length(2, CSS_UNIT_EM, CSS_UNIT_PX, &out));
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(css_convert_length(2, CSS_UNIT_PX, CSS_UNIT_PERCENT, &out));
    EXPECT_FALSE(css_convert_length(2, CSS_UNIT_NONE, CSS_UNIT_PX, &out));
    EXPECT_FALSE(css_convert_length(2, CSS_UNIT_PX, 9, &out));

    // Until the reset the scale is 120 pixels per inch, so 120 px make 1 inch. The checks between
    // are EXPECT, which go on after a failure, so the reset to 96 still runs.
    ASSERT_TRUE(set_screen_pixels_per_inch(120));
    EXPECT_FALSE(set_screen_pixels_per_inch(0));
    EXPECT_FALSE(set_screen_pixels_per_inch(-96));
    EXPECT_EQ(screen_pixels_per_inch(), 120);
    EXPECT_TRUE(css_convert_length(120, CSS_UNIT_PX, CSS_UNIT_IN, &out));
    EXPECT_DOUBLE_EQ(out, 1);
    ASSERT_TRUE(set_screen_pixels_per_inch(96));
}

// The product is held wider than int, so INT_MAX*2/2 still gives INT_MAX. A zero divisor or a
// quotient outside int, as for INT_MIN*-1/1, gives -1.
TEST(MulDivTest, RoundsHalfAwayFromZero) {
    struct c {
        int a, b, d, r;
    } cases[] = {
        {10, 96, 72, 13},  {9, 96, 72, 12},   {3, 1, 2, 2},         {-3, 1, 2, -2},     {3, -1, 2, -2},
        {-3, -1, -2, -2},  {5, 1, 4, 1},      {-5, 1, 4, -1},       {7, 1, 0, -1},      {INT_MAX, 2, 2, INT_MAX},
        {INT_MAX, 2, 1, -1}, {INT_MIN, 1, 1, INT_MIN}, {INT_MIN, -1, 1, -1}, {0, 5, 3, 0},
    };
    for (const c& x : cases) EXPECT_EQ(MulDiv(x.a, x.b, x.d), x.r) << x.a << "*" << x.b << "/" << x.d;
}

// Style words come first, then the size, then the face name, which takes the rest with its
// trailing blanks. The height is negative: 12 points give 12*96/72 = 16, stored as -16.
TEST(Font, Shorthand) {
    LOGFONT f;
    ASSERT_TRUE(css_parse_font("bold 10 Arial", &f));
    EXPECT_EQ(f.lfWeight, 700);
    EXPECT_EQ(f.lfItalic, 0);
    EXPECT_EQ(f.lfHeight, -13);  // 10 pt at 96 pixels per inch
    EXPECT_STREQ(f.lfFaceName, "Arial");

    ASSERT_TRUE(css_parse_font("i b 12 Times New Roman ", &f));
    EXPECT_EQ(f.lfItalic, 1);
    EXPECT_EQ(f.lfWeight, 700);
    EXPECT_EQ(f.lfHeight, -16);
    EXPECT_STREQ(f.lfFaceName, "Times New Roman ");

    ASSERT_TRUE(css_parse_font("ital  9pt  Courier", &f));
    EXPECT_EQ(f.lfWeight, 400);
    EXPECT_EQ(f.lfHeight, -12);

    ASSERT_TRUE(css_parse_font("8 abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", &f));
    // Of the 40 letters 31 stay, which with the ending zero fill lfFaceName.
    EXPECT_EQ(std::strlen(f.lfFaceName), 31u);
    EXPECT_STREQ(f.lfFaceName, "abcdefghijklmnopqrstuvwxyzABCDE");

    // A long digit run clamps to the largest size rather than wrapping to a small one.
    ASSERT_TRUE(css_parse_font("99999999999999999999 Arial", &f));
    EXPECT_EQ(f.lfHeight, 1);  // MulDiv overflows to -1

    for (const char* bad : {"10", "Arial 10", "bold", "", "0 Arial", "bold x10 Arial", "  12   "})
        EXPECT_FALSE(css_parse_font(bad, &f)) << bad;
}

// COLORREF keeps red in the lowest byte, so #123456 becomes 0x563412. Six digits may be followed
// by other text, three may not. Names match in any case, but only in the table's spelling.
TEST(Color, NamesAndHex) {
    struct c {
        const char* in;
        bool ok;
        COLORREF value;
    } cases[] = {
        {"#f00", true, 255},           {"red", true, 255},          {"#00FF00", true, 65280},
        {"SkyBlue", true, 0xEBCE87},   {"#123456xyz", true, 0x563412}, {"lightgrey", true, 0xD3D3D3},
        {"cornflower", true, 0xED9564}, {"darkseagreen", true, 0x8BBC8F}, {"YellowGreen", true, 0x32CD9A},
        {"aliceblue", true, 0xFFF8F0},  {"#12345", false, 0},        {"#GGG", false, 0},
        {"#1234", false, 0},           {"#ff", false, 0},           {"lightgray", false, 0},
        {"cornflowerblue", false, 0},  {"", false, 0},              {"#F00 ", false, 0},
    };
    for (const c& x : cases) {
        COLORREF v = 77;
        EXPECT_EQ(css_parse_color(x.in, &v), x.ok) << x.in;
        EXPECT_EQ(v, x.value) << x.in;
    }
    EXPECT_TRUE(css_parse_color("navy", nullptr));
    EXPECT_FALSE(css_parse_color("nosuch", nullptr));
}

TEST(Color, TableSortedAndComplete) {
    int n = 0;
    for (; css_color_names[n].name; ++n) {
        if (n) {
            EXPECT_LT(std::strcmp(css_color_names[n - 1].name, css_color_names[n].name), 0);
        }
        COLORREF v;
        EXPECT_TRUE(css_parse_color(css_color_names[n].value, &v));
        EXPECT_EQ(std::strlen(css_color_names[n].value), 7u);
    }
    EXPECT_EQ(n, 140);
}

}  // namespace
