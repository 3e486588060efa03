#include "server/clsid.h"

#include <cstring>

#include "core/charset.h"

void ansi_to_wide(const char* text, std::size_t len, std::u16string& out) {
    out.clear();
    if (!text || len == 0) return;
    out = narrow_to_wide(std::string_view(text, len));
}

namespace {

int hex_nibble(char16_t c) noexcept {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

bool hex_field(std::u16string_view t, std::size_t pos, std::size_t digits, std::uint64_t& v) noexcept {
    v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int d = hex_nibble(t[pos + i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<unsigned>(d);
    }
    return true;
}

}  // namespace

std::int32_t clsid_from_wide_text(std::u16string_view t, GUID& out) {
    out = GUID{};
    if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
        t[24] != u'-')
        return CLSID_TEXT_INVALID;
    std::uint64_t d1, d2, d3, d4, d5;
    if (!hex_field(t, 1, 8, d1) || !hex_field(t, 10, 4, d2) || !hex_field(t, 15, 4, d3) ||
        !hex_field(t, 20, 4, d4) || !hex_field(t, 25, 12, d5))
        return CLSID_TEXT_INVALID;
    GUID g;
    g.Data1 = static_cast<std::uint32_t>(d1);
    g.Data2 = static_cast<std::uint16_t>(d2);
    g.Data3 = static_cast<std::uint16_t>(d3);
    g.Data4[0] = static_cast<std::uint8_t>(d4 >> 8);
    g.Data4[1] = static_cast<std::uint8_t>(d4);
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(d5 >> (8 * (5 - i)));
    out = g;
    return 0;
}

std::int32_t clsid_from_wide_text(const char16_t* text, GUID& out) {
    if (!text) {
        out = GUID{};
        return CLSID_TEXT_INVALID;
    }
    return clsid_from_wide_text(std::u16string_view(text), out);
}

std::int32_t clsid_from_text(const char* text, GUID& out) {
    if (!text) {
        out = GUID{};
        return CLSID_TEXT_INVALID;
    }
    std::u16string wide;
    ansi_to_wide(text, std::strlen(text), wide);
    return clsid_from_wide_text(std::u16string_view(wide), out);
}
