/*
 * Turns narrow text into wide text, and braced identifier text into a GUID. The text overloads
 * funnel into the view overload, which narrows the characters again for the parser.
 */
#include "server/clsid.h"

#include <cstring>

#include "core/charset.h"

void ansi_to_wide(const char* text, std::size_t len, std::u16string& out) {
    out.clear();
    if (!text || len == 0) return;
    out = narrow_to_wide(std::string_view(text, len));
}

std::int32_t clsid_from_wide_text(std::u16string_view t, GUID& out) {
    out = GUID{};
    // The braced form is ASCII: a wider character cannot be part of it.
    char narrow[38];
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, so any other length fails before
    // the copy into narrow.
    if (t.size() != sizeof narrow) return CLSID_TEXT_INVALID;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] > 0x7F) return CLSID_TEXT_INVALID;
        narrow[i] = static_cast<char>(t[i]);
    }
    return guid_parse(std::string_view(narrow, sizeof narrow), out) ? 0 : CLSID_TEXT_INVALID;
}

std::int32_t clsid_from_wide_text(const char16_t* text, GUID& out) {
    if (!text) {
        out = GUID{};
        return CLSID_TEXT_INVALID;
    }
    return clsid_from_wide_text(std::u16string_view(text), out);
}

std::int32_t clsid_from_text(const char* text, GUID& out) {
    // A null pointer gives the same result as bad text: out zeroed and the failure code.
    if (!text) {
        out = GUID{};
        return CLSID_TEXT_INVALID;
    }
    std::u16string wide;
    ansi_to_wide(text, std::strlen(text), wide);
    return clsid_from_wide_text(std::u16string_view(wide), out);
}
