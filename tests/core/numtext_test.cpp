/*
 * Checks number parsing, number formatting and the conversion from double to a 32-bit integer,
 * mostly through tables of input and expected result. The strict parsers give two results, whether
 * the whole text was a number and the value read so far, so a table row compares both even when
 * parsing fails. Formatting is compared with exact strings, and the locale test repeats a parse
 * and a format under other process locales.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "core/numtext.h"

namespace {
struct int_case {
    const char* text;
    std::int32_t value;
    bool ok;
};

TEST(ParseIntStrict, Table) {
    // The prefix picks the base: "010" is octal 8, while "08" stops after its 0 and fails.
    // Magnitudes clamp at 4294967295 before the sign is applied and the low 32 bits are kept, so
    // "99999999999" gives -1 and "-99999999999" gives 1, both accepted.
    const int_case cases[] = {
        {"12", 12, true},         {" 12", 12, true},       {"12 ", 12, true},
        {"12\r\n", 12, true},     {"12abc", 12, false},    {"", 0, false},
        {"abc", 0, false},        {"010", 8, true},        {"08", 0, false},
        {"0x1F", 31, true},       {"0X1f", 31, true},      {"0x", 0, false},
        {"-1", -1, true},         {"4294967295", -1, true}, {"99999999999", -1, true},
        {"-99999999999", 1, true}, {"2147483648", -2147483647 - 1, true},
        {"+7", 7, true},          {"-", 0, false},         {"- 5", 0, false},
        {"1.5", 1, false},        {"\t\v\f 42", 42, true}, {"0", 0, true},
        {"-0x10", -16, true},     {"\xa0" "5", 0, false},  {"5\xa0", 5, false},
    };
    for (const auto& c : cases) {
        // The odd start value shows that failing input overwrites the output too: "" must store 0.
        std::int32_t v = 12345;
        bool ok = parse_int_strict(c.text, v);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

struct double_case {
    const char* text;
    double value;
    bool ok;
};

TEST(ParseDoubleStrict, Table) {
    // Unlike the integer parser, a leading 0 stays decimal ("010" is 10) and hex is refused. An
    // unfinished exponent is dropped, so "1e" stores 1 but fails because the e is left over.
    const double_case cases[] = {
        {"1.5", 1.5, true},   {" -2.5e3 ", -2500.0, true}, {"010", 10.0, true},
        {"08", 8.0, true},    {"0x1F", 0.0, false},        {"inf", 0.0, false},
        {"nan", 0.0, false},  {"1e", 1.0, false},          {"1e+", 1.0, false},
        {".5", 0.5, true},    {"5.", 5.0, true},           {".", 0.0, false},
        {"", 0.0, false},     {"+3", 3.0, true},           {"1.5x", 1.5, false},
        {"1E-2", 0.01, true}, {"12\r\n", 12.0, true},
    };
    for (const auto& c : cases) {
        double v = 99.0;
        bool ok = parse_double_strict(c.text, v);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(v, c.value) << '"' << c.text << '"';
    }
    double v = 0;
    // Overflow and underflow are no failures: the value becomes infinity or zero.
    EXPECT_TRUE(parse_double_strict("1e999", v));
    EXPECT_TRUE(std::isinf(v));
    EXPECT_TRUE(parse_double_strict("-1e-999", v));
    EXPECT_EQ(v, 0.0);
}

TEST(FormatDouble, Table) {
    // Six significant digits are kept, so 123456789 becomes 1.23457e+008, and exponents have at
    // least three digits.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {2.5, "2.5"},
        {1e6, "1e+006"},
        {123456789.0, "1.23457e+008"},
        {0.0001, "0.0001"},
        {0.00001, "1e-005"},
        {0.00000015, "1.5e-007"},
        {100000.0, "100000"},
        {-0.0, "-0"},
        {1e100, "1e+100"},
        {1.5e-300, "1.5e-300"},
        {std::numeric_limits<double>::infinity(), "1.#INF"},
        {-std::numeric_limits<double>::infinity(), "-1.#INF"},
        {std::numeric_limits<double>::quiet_NaN(), "1.#QNAN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.v;
    // The volatile operand keeps the division at run time, where x86 yields a NaN with its sign
    // bit set; that one prints differently from the positive quiet NaN in the table.
    volatile double zero = 0.0;
    EXPECT_EQ(format_double(zero / zero), "-1.#IND");
}

TEST(FormatInt, Table) {
    EXPECT_EQ(format_int(0), "0");
    EXPECT_EQ(format_int(-2147483647 - 1), "-2147483648");
    std::string s = "old text";
    format_int(42, s);
    EXPECT_EQ(s, "42");
}

TEST(NumberText, IgnoresProcessLocale) {
    // A locale with decimal commas must not reach number text.
    const char* names[] = {"it_IT.UTF-8", "de_DE.UTF-8", "C.UTF-8"};
    for (const char* n : names) {
        // A locale that is not installed is skipped, so the checks run only for those the machine
        // has.
        if (!std::setlocale(LC_ALL, n)) continue;
        EXPECT_EQ(format_double(2.5), "2.5");
        double v = 0;
        EXPECT_TRUE(parse_double_strict("2.5", v));
        EXPECT_EQ(v, 2.5);
    }
    // The locale belongs to the whole process and would otherwise leak into later tests.
    std::setlocale(LC_ALL, "C");
}

// The expected values follow a truncation to 64 bits of which the low 32 are kept: 4294967297 is
// 2^32 + 1 and gives 1. NaN, infinities and 1e19 do not fit 64 bits; x86 then yields 2^63, whose
// low half is 0.
TEST(DoubleToInt32, LikeX86) {
    EXPECT_EQ(double_to_int32(2.9), 2);
    EXPECT_EQ(double_to_int32(-2.9), -2);
    EXPECT_EQ(double_to_int32(4294967297.0), 1);
    EXPECT_EQ(double_to_int32(2147483648.0), -2147483647 - 1);
    EXPECT_EQ(double_to_int32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(double_to_int32(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(double_to_int32(-std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(double_to_int32(1e19), 0);
    EXPECT_EQ(double_to_int32(-9223372036854775808.0), 0);
}
}  // namespace
