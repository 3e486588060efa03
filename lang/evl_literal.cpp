/*
 * Decodes a literal in one forward pass, so bytes an escape produces are never scanned again as
 * escapes.
 */
#include "lang/evl_literal.h"

#include "core/charset.h"

int hex_digit_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

bool unescape_literal(const char* source, int length, std::string& out) {
    // Cleared before source is read, so source must not point into out; null or empty input leaves
    // out empty.
    out.clear();
    if (!source || length <= 0) return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(source);
    const unsigned char* end = p + length;
    out.reserve(static_cast<std::size_t>(length));
    while (p < end) {
        unsigned char c = *p++;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (p == end) break;  // a trailing backslash has nothing to escape
        c = *p++;
        switch (c) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            unsigned unit = 0;
            for (int i = 0; i < 4; ++i) {
                unit <<= 4;
                if (p < end) unit |= static_cast<unsigned>(hex_digit_value(*p++));
            }
            append_code_point(out, static_cast<char32_t>(unit));
            break;
        }
        default: out.push_back(static_cast<char>(c)); break;
        }
    }
    return true;
}
