// ASCII character classes and case folding: fixed, never the process locale,
// since names, keys and markup are ASCII and must compare the same everywhere.
#pragma once

#include <string_view>

// The six ASCII blanks: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_blank(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Other values, -1 for an end of input among them, pass unchanged.
constexpr int ascii_upper(int c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
constexpr int ascii_lower(int c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
constexpr char ascii_upper(char c) noexcept { return static_cast<char>(ascii_upper(static_cast<int>(c))); }
constexpr char ascii_lower(char c) noexcept { return static_cast<char>(ascii_lower(static_cast<int>(c))); }

// Equal but for the case of ASCII letters.
constexpr bool ascii_equal_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}
