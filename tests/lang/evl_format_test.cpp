/*
 * Checks number and text formatting, time conversion and formatting, and the decoding of escapes
 * in literals, mostly through tables of input and expected output. The helpers one and fmt call
 * the formatter on a buffer filled with 'x' and turn a negative result into "<fail>", so a table
 * row can expect a failure like any other text. Expected results follow the Windows C runtime:
 * three exponent digits, 1.#INF for infinity, and the # flag in time formats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "lang/evl_format.h"
#include "tests/support/time_zone.h"

namespace {
anyval num(double d) { return anyval_make_float(d); }
anyval integer(int i) { return anyval_make_int(i); }
anyval text(const char* s) { return anyval_make_string(s); }

// The buffer starts full of 'x', so a missing terminator would show up as stray characters. The
// returned string ends at the first zero byte, while len receives the raw result, negative on
// failure.
std::string one(const char* format, const anyval& v, int* len = nullptr, std::size_t size = 1024) {
    std::string buf(size, 'x');
    int n = format_one_value(buf.data(), size, format, v);
    if (len) *len = n;
    return n < 0 ? std::string("<fail>") : std::string(buf.c_str());
}

// A format needs exactly one conversion; %% does not count, so "100%%" and "%d %d" both fail. The
// h prefix cuts to 16 bits: 65537 prints as 1 and -1 as 65535. Width is applied after the exponent
// has three digits: 1.000000e+000 is 13 characters, so %13e adds nothing and %15e adds two spaces.
TEST(FormatOneValue, Table) {
    const struct {
        const char* format;
        anyval value;
        const char* expected;
    } cases[] = {
        {"%5.2f", num(3.14159), " 3.14"},
        {"Value: %d units", integer(42), "Value: 42 units"},
        {"%x", integer(255), "ff"},
        {"%X", integer(-1), "FFFFFFFF"},
        {"%hd", integer(65537), "1"},
        {"%hu", integer(-1), "65535"},
        {"%ld", integer(7), "7"},
        {"%s", integer(5), "<fail>"},
        {"%d", text("12"), "12"},
        {"%d", text("abc"), "<fail>"},
        {"100%%", integer(1), "<fail>"},
        {"%d%%", integer(5), "5%"},
        {"%%%d", integer(5), "%5"},
        {"%d %d", integer(5), "<fail>"},
        {"%c", integer(65), "<fail>"},
        {"%o", integer(8), "<fail>"},
        {"abc %", integer(1), "<fail>"},
        {"%5", integer(1), "<fail>"},
        {"%e", integer(1), "1.000000e+000"},
        {"%13e", integer(1), "1.000000e+000"},
        {"%15e", integer(1), "  1.000000e+000"},
        {"%-15E|", num(-2.5), "-2.500000E+000 |"},
        {"%015e", num(-2.5), "-02.500000e+000"},
        {"%g", num(1e6), "1e+006"},
        {"%f", num(std::numeric_limits<double>::infinity()), "1.#INF"},
        {"%8g", num(-std::numeric_limits<double>::infinity()), " -1.#INF"},
        {"%5-d", integer(1), "<fail>"},
        {"%1.2.3f", num(1), "<fail>"},
        {"[%-6s]", text("ab"), "[ab    ]"},
        {"%.1s", text("xyz"), "x"},
        {"%+d", integer(3), "+3"},
        {"%d", nullptr, "<fail>"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.format, c.value), c.expected) << c.format;
}

// Fixed notation is written by its own fast way: it must agree with the C
// library's for every precision, sign, rounding case and magnitude it takes,
// and hand the rest (large numbers and precisions, flags) to the general way.
TEST(FormatOneValue, FixedAgreesWithPrintf) {
    // 0.5, 2.5 and 0.125 are exact ties at some precision, while 1.005 and 2.675 are stored just
    // below their decimal form and print as 1.00 and 2.67 with %.2f. The small negative values
    // must keep their sign, as in -0.00.
    const double values[] = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.005, 1.005, 2.675, 1e-7, -1e-7,
                             3.14159, 123456.789, 99999.995, 1e15 + 0.3, 9.999999e19, 1e20, -1e25, 1e300,
                             1.0 / 3.0, 2.0 / 3.0, 4503599627370497.5, 0.1, 0.7, 5e-324};
    const char* formats[] = {"%f", "%.0f", "%.1f", "%.2f", "%.3f", "%.10f", "%.17f", "%.20f", "%.21f",
                             "%8.2f", "%-8.2f|", "%08.2f", "%+.2f", "% .3f", "%#.0f", "x%.2fy"};
    for (double d : values) {
        for (const char* f : formats) {
            // Leaves room for the longest case, 1e300 with 21 decimals, at 323 characters.
            std::string expected(512, '\0');
            int n = std::snprintf(expected.data(), expected.size(), f, d);
            expected.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(one(f, num(d)), expected) << f << " " << d;
        }
    }
    EXPECT_EQ(one("%.2f", integer(7)), "7.00");
    EXPECT_EQ(one("%.2f", text("2.345")), "2.35");
}

TEST(FormatOneValue, ClampsWidth) {
    int n = 0;
    std::string s = one("%99999999999d", integer(1), &n, 4096);
    // Width and precision are both limited to 2048. The second case gives "1." and 2048 decimals,
    // 2050 characters in all, which is why the buffer is larger than usual.
    EXPECT_EQ(n, 2048);
    EXPECT_EQ(s, std::string(2047, ' ') + "1");
    s = one("%.99999f", integer(1), &n, 4096);
    EXPECT_EQ(n, 2050);
}

TEST(FormatOneValue, CutsToBuffer) {
    int n = 0;
    // A size of 4 holds three characters and the terminator; the result is the stored length 3,
    // not the full 6.
    EXPECT_EQ(one("%s", text("abcdef"), &n, 4), "abc");
    EXPECT_EQ(n, 3);
    anyval nul;
    anyval_set_text(nul, "ab\0cd", 5);
    // Text given to %s ends at its first zero byte, yet the rest of the format still follows it.
    EXPECT_EQ(one("%s!", nul, &n), "ab!");
}

class TimeTest : public ::testing::Test {
protected:
    static std::string fmt(const char* f, const anyval& v, int* len = nullptr, std::size_t size = 256) {
        std::string buf(size, 'x');
        int n = format_time_ms(buf.data(), size, f, v);
        if (len) *len = n;
        return n < 0 ? "<fail>" : std::string(buf.c_str());
    }

private:
    // Formatted times are local times, so the zone is fixed for as long as the fixture lives; the
    // expected dates hold only in UTC.
    time_zone_scope zone_{"UTC"};
};

TEST_F(TimeTest, ValueToTime) {
    // Starts at a value no result can have, so the 0 below must have been written by the call.
    int ms = -5;
    EXPECT_EQ(value_to_time(integer(0), &ms), 0);
    EXPECT_EQ(ms, 0);
    EXPECT_EQ(value_to_time(integer(-1), &ms), -1);
    EXPECT_EQ(value_to_time(text("10.5"), &ms), 10);
    EXPECT_EQ(ms, 500);
    EXPECT_EQ(value_to_time(text("abc"), &ms), -1);
    EXPECT_EQ(value_to_time(num(12.007), &ms), 12);
    EXPECT_EQ(ms, 7);
    // Milliseconds are rounded to the nearest: .3456 gives 346. In 0.9996 the rounding reaches
    // 1000, which carries over to second 1 with 0 milliseconds.
    EXPECT_EQ(value_to_time(num(12.3456), &ms), 12);
    EXPECT_EQ(ms, 346);
    EXPECT_EQ(value_to_time(num(0.9996), &ms), 1);
    EXPECT_EQ(ms, 0);
    EXPECT_EQ(value_to_time(num(2147483647.0), nullptr), 2147483647);
    // The range ends at the largest signed 32-bit number, and one second more gives -1, like
    // negative, non-numeric, null and non-finite values.
    EXPECT_EQ(value_to_time(num(2147483648.0), nullptr), -1);
    EXPECT_EQ(value_to_time(num(std::nan("")), nullptr), -1);
    EXPECT_EQ(value_to_time(num(std::numeric_limits<double>::infinity()), nullptr), -1);
    EXPECT_EQ(value_to_time(nullptr, nullptr), -1);
}

TEST_F(TimeTest, FormatTimeMs) {
    EXPECT_EQ(fmt("%S.%k", num(12.007)), "12.007");
    EXPECT_EQ(fmt("%#k", num(12.007)), "7");
    EXPECT_EQ(fmt("100%%", num(12)), "100%");
    EXPECT_EQ(fmt("ab%", num(12)), "ab");
    // One year of 365 days plus 3661 seconds, which is one hour, one minute and one second past
    // midnight.
    EXPECT_EQ(fmt("%Y-%m-%d %H:%M:%S", integer(86400 * 365 + 3661)), "1971-01-01 01:01:01");
    EXPECT_EQ(fmt("%#d/%#m %#H", integer(86400 * 365 + 3661)), "1/1 1");
    EXPECT_EQ(fmt("%#x", integer(0)), "Thursday, January 1, 1970");
    EXPECT_EQ(fmt("%c", integer(0)), "01/01/70 00:00:00");
    EXPECT_EQ(fmt("%Y", integer(-3)), "<fail>");
    EXPECT_EQ(fmt("%e", integer(0)), "");
    int n = 9;
    // Ten characters do not fit into 5 bytes. The result is then empty with length 0, not a cut
    // text as from format_one_value.
    EXPECT_EQ(fmt("%Y-%m-%d", integer(0), &n, 5), "");
    EXPECT_EQ(n, 0);
}

TEST(UnescapeLiteral, Table) {
    const struct {
        std::string src;
        std::string expected;
    } cases[] = {
        {"a\\tb", "a\tb"},
        {"\\q", "q"},
        {"\\\\", "\\"},
        {"\\'", "'"},
        {"\\n\\r", "\n\r"},
        {"\\u0041", "A"},
        {"\\u003", "0"},
        {"\\uZZ41", "A"},
        {"\\u00e9", "\xc3\xa9"},
        {"\\ud800x", "x"},
        {"x\\", "x"},
    };
    for (const auto& c : cases) {
        // Old content must be replaced, not appended to.
        std::string out = "stale";
        EXPECT_TRUE(unescape_literal(c.src.data(), c.src.size(), out));
        EXPECT_EQ(out, c.expected) << c.src;
    }
    std::string out;
    std::string src = "\\u0000";
    unescape_literal(src.data(), src.size(), out);
    EXPECT_EQ(out, std::string(1, '\0'));
    EXPECT_EQ(hex_digit_value('f'), 15);
    // A character that is not a hex digit gives 0, the same as '0', so a caller cannot tell the
    // two apart.
    EXPECT_EQ(hex_digit_value('G'), 0);
}
}  // namespace
