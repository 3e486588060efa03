// Formatting and time helpers shared by the language's functions and scanners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/anyval.h"

// One printf-style conversion ("%5.2f", "Value: %d units") applied to one value.
// Writes at most size - 1 bytes and a NUL; answers the text's length, or -1
// (with an empty text) when the format or the value does not fit the rules.
int format_one_value(char* buf, std::size_t size, const char* format, const anyval& value);

// strftime of the local time of a value, with "%k" (milliseconds, three digits)
// and "%#k" (milliseconds without leading zeros). Answers the length, 0 with an
// empty text when the text does not fit, -1 when the value is not a time.
int format_time_ms(char* buf, std::size_t size, const char* format, const anyval& value);

// Seconds since 1970 (0 to 2^31 - 1) of a number value with milliseconds in its
// fraction; -1 for no value, no number reading, a negative, non-finite or too large number.
std::int32_t value_to_time(const anyval& value, int* milliseconds);

// Decodes the backslash escapes of a quoted literal into out.
bool unescape_literal(const char* src, std::size_t length, std::string& out);
int hex_digit_value(unsigned char c) noexcept;

// Limits of a rebuilt conversion: a template-controlled width or precision never
// asks for more than this.
constexpr int kFormatMaxWidth = 2048;
