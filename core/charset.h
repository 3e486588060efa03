// The one place where wide (UTF-16) text meets the process's narrow charset,
// which is UTF-8 on this system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Wide to narrow; a character that has no narrow form (a lone surrogate) writes nothing.
std::string wide_to_narrow(std::u16string_view wide);
void wide_to_narrow(std::u16string_view wide, std::string& out);
// Appends the narrow form of one code point (nothing for an unmappable one).
void append_code_point(std::string& out, char32_t cp);

// Narrow to wide; a byte sequence that is not valid UTF-8 becomes U+FFFD.
std::u16string narrow_to_wide(std::string_view narrow);

// How much of text to keep when it is cut to at most max bytes: max, or less
// so that no UTF-8 character is cut in two.
std::size_t utf8_cut_length(std::string_view text, std::size_t max) noexcept;
