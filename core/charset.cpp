/*
 * Converts text between UTF-16 and UTF-8 and finds where UTF-8 can be cut. Toward UTF-8, surrogate
 * pairs are joined into one code point, which append_code_point writes as one to four bytes.
 * Toward UTF-16, each sequence is decoded, checked and, above U+FFFF, split into a pair. Bad input
 * differs by direction: a lone surrogate vanishes, while malformed bytes leave U+FFFD.
 */
#include "core/charset.h"

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        // a surrogate on its own maps to nothing
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void wide_to_narrow(std::u16string_view w, std::string& out) {
    out.clear();
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired surrogate goes on as
            // it is, and append_code_point drops it.
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        }
        append_code_point(out, c);
    }
}

std::string wide_to_narrow(std::u16string_view wide) {
    std::string s;
    wide_to_narrow(wide, s);
    return s;
}

std::u16string narrow_to_wide(std::string_view n) {
    std::u16string out;
    out.reserve(n.size());
    const auto* p = reinterpret_cast<const unsigned char*>(n.data());
    const auto* end = p + n.size();
    while (p < end) {
        unsigned char b = *p;
        char32_t cp;
        int extra;
        // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so none
        // is taken as a lead byte; two-byte forms therefore need no range check later.
        if (b < 0x80) { cp = b; extra = 0; }
        else if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; extra = 1; }
        else if (b >= 0xE0 && b <= 0xEF) { cp = b & 0x0F; extra = 2; }
        else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; extra = 3; }
        else { out.push_back(0xFFFD); ++p; continue; }
        if (end - p < extra + 1) { out.push_back(0xFFFD); break; }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8
        if (ok && ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        // Only the lead byte is given up, so the bytes after it are examined afresh: ED A0 80
        // yields three U+FFFD.
        if (!ok) { out.push_back(0xFFFD); ++p; continue; }
        p += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max) noexcept {
    if (text.size() <= max) return text.size();
    // text[max] is the first byte cut off: when it continues a character,
    // that character goes whole (a character has at most three such bytes).
    std::size_t k = max;
    while (k > 0 && max - k < 3 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    // With 61 E2 82 AC and max 3, k steps back from AC to E2 and one byte is kept. If the walk
    // ends on a continuation byte, the text is not UTF-8 there and the cut stays at max.
    return (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 ? max : k;
}
