#include "platform/setting/setting.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int kept = -7;  // what the value held before the read

struct whole_case {
    const char* text;
    bool number;  // read as the value; else the value stays as it was
    long long value = 0;
};

}  // namespace

// Whole numbers: decimal digits from the range's low end to its high end,
// nothing else (blanks around them aside): no sign, no other base, nothing
// that overflows on the way to the range.
TEST(NumberSetting, WholeNumbersAreDigitsWithinTheRange) {
    const number_setting<int> port{"PORT", 1, 65535};
    const whole_case cases[] = {
        {"1", true, 1},       {"65535", true, 65535}, {"443", true, 443},  {"007", true, 7},
        {"0", false},         {"65536", false},       {"", false},         {"+5", false},
        {"-5", false},        {"- 5", false},         {" 5", true, 5},     {"5 ", true, 5},
        {"\t5\r\n", true, 5}, {" ", false},         {"5 5", false},      {"0x10", false},
        {"1e3", false},       {"5.0", false},         {"12s", false},      {"abc", false},
        {"99999999999999999999", false},              {"18446744073709551617", false},
        {"00000000000000000000443", true, 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        int fallen = kept, refused = kept;
        EXPECT_TRUE(setting_from_text(port, c.text, setting_junk::fall_back, fallen));
        std::string why;
        EXPECT_EQ(setting_from_text(port, c.text, setting_junk::refuse, refused, &why), c.number);
        EXPECT_EQ(fallen, c.number ? c.value : kept);
        EXPECT_EQ(refused, fallen);
        EXPECT_EQ(why, c.number ? "" : "PORT is not a whole number from 1 to 65535");
    }
}

// The range ends hold for any type the setting has, up to its own limits.
TEST(NumberSetting, RangeEndsAreInTheRange) {
    const number_setting<long long> whole{"N", 0, std::numeric_limits<long long>::max(), "bytes"};
    long long v = 1;
    EXPECT_TRUE(setting_from_text(whole, "0", setting_junk::refuse, v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(setting_from_text(whole, "9223372036854775807", setting_junk::refuse, v));
    EXPECT_EQ(v, std::numeric_limits<long long>::max());
    std::string why;
    EXPECT_FALSE(setting_from_text(whole, "9223372036854775808", setting_junk::refuse, v, &why));
    EXPECT_EQ(v, std::numeric_limits<long long>::max());
    EXPECT_EQ(why, "N is not a whole number of bytes from 0 to 9223372036854775807");

    const number_setting<double> wait{"WAIT", 0.5, 86400, "seconds"};
    double d = 3;
    for (const char* text : {"0.5", "86400", "5e-1", "8.64E4"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(setting_from_text(wait, text, setting_junk::refuse, d));
    }
    EXPECT_EQ(d, 86400);
    for (const char* text : {"0.4999", "86400.001", "1e5"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(setting_from_text(wait, text, setting_junk::refuse, d, &why));
        EXPECT_EQ(why, "WAIT is not a number of seconds from 0.5 to 86400");
    }
    EXPECT_EQ(d, 86400);
}

struct decimal_case {
    const char* text;
    bool number;
    double value = 0;
};

// Decimal numbers: digits with a point and an exponent; the same refusals as
// whole numbers, and no infinity, NaN or hexadecimal form.
TEST(NumberSetting, DecimalNumbersAreDigitsWithAPointAndAnExponent) {
    const number_setting<double> limit{"LIMIT", setting_above_zero, std::numeric_limits<double>::max(), "seconds"};
    const decimal_case cases[] = {
        {"30", true, 30},      {"2.5", true, 2.5},    {".5", true, 0.5},     {"5.", true, 5},
        {"1e-3", true, 0.001}, {"1E+2", true, 100},   {"4e-324", true, 4e-324},
        {"0", false},          {"0.0", false},        {"-4", false},         {"+4", false},
        {" 2.5 ", true, 2.5},  {"2 .5", false},       {"", false},           {".", false},
        {"e5", false},         {"1e", false},         {"1e+", false},        {"1.2.3", false},
        {"12s", false},        {"inf", false},        {"nan", false},        {"0x10", false},
        {"1e309", false},      {"1e-400", false},     {"2,5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        double v = kept;
        std::string why;
        EXPECT_EQ(setting_from_text(limit, c.text, setting_junk::refuse, v, &why), c.number);
        EXPECT_EQ(v, c.number ? c.value : kept);
        EXPECT_EQ(why, c.number ? "" : "LIMIT is not a number of seconds above 0");
    }
}

// From the environment: unset and empty keep the value, whatever the policy;
// anything else reads as a text does.
TEST(NumberSetting, TheEnvironmentUnsetOrEmptyKeepsTheValue) {
    const number_setting<int> deadline{"PAGEWELL_TEST_SETTING", 1, 3600, "seconds"};
    int v = 30;
    unsetenv(deadline.name);
    EXPECT_TRUE(setting_from_environment(deadline, setting_junk::refuse, v));
    setenv(deadline.name, "", 1);
    EXPECT_TRUE(setting_from_environment(deadline, setting_junk::refuse, v));
    EXPECT_EQ(v, 30);
    setenv(deadline.name, "3600", 1);
    EXPECT_TRUE(setting_from_environment(deadline, setting_junk::refuse, v));
    EXPECT_EQ(v, 3600);
    setenv(deadline.name, "3601", 1);
    std::string why;
    EXPECT_FALSE(setting_from_environment(deadline, setting_junk::refuse, v, &why));
    EXPECT_EQ(why, "PAGEWELL_TEST_SETTING is not a whole number of seconds from 1 to 3600");
    EXPECT_TRUE(setting_from_environment(deadline, setting_junk::fall_back, v));
    EXPECT_EQ(v, 3600);
    unsetenv(deadline.name);
}
