// Decoding of backslash escapes in quoted literals.
#pragma once

#include <string>

// 0 to 9 for "0" to "9", 10 to 15 for "A" to "F" and "a" to "f", 0 for any other byte.
int hex_digit_value(unsigned char c) noexcept;

// Replaces out with the decoded bytes of source[0, length): \n \r \t, \uXXXX
// (a UTF-16 code unit, written in the narrow charset; missing or bad digits count
// as 0), and any other escaped byte as itself. A backslash as the last byte is
// dropped. Never fails.
bool unescape_literal(const char* source, int length, std::string& out);
