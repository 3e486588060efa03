// Character classes of the HTML scanner and writer: fixed ASCII tables, never the
// process locale, so that a page reads and writes the same on every machine.
#pragma once

#include <cstdint>

namespace html_chars {

enum : std::uint8_t {
    LETTER = 0x1,  // A-Z a-z
    NAME = 0x2,    // letters, digits, "." and "-"
    SPACE = 0x4,   // the six ASCII blanks
};

struct table {
    std::uint8_t c[256];
    constexpr table() : c{} {
        for (int i = 'A'; i <= 'Z'; ++i) c[i] = LETTER | NAME;
        for (int i = 'a'; i <= 'z'; ++i) c[i] = LETTER | NAME;
        for (int i = '0'; i <= '9'; ++i) c[i] = NAME;
        c[static_cast<unsigned char>('.')] = NAME;
        c[static_cast<unsigned char>('-')] = NAME;
        for (int i = '\t'; i <= '\r'; ++i) c[i] = SPACE;
        c[static_cast<unsigned char>(' ')] = SPACE;
    }
};

inline constexpr table classes{};

// ch is a character 0..255 or -1 for the end of the input.
inline bool is_letter(int ch) noexcept { return ch >= 0 && (classes.c[ch] & LETTER); }
inline bool is_name_char(int ch) noexcept { return ch >= 0 && (classes.c[ch] & NAME); }
inline bool is_space(int ch) noexcept { return ch >= 0 && (classes.c[ch] & SPACE); }

}  // namespace html_chars
