// Wide text from the narrow charset, and class identifiers from their braced text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/com.h"

// The parser's failure code for text that is not a braced class identifier.
inline constexpr HRESULT CLSID_TEXT_INVALID = CO_E_CLASSSTRING;

// Converts exactly len bytes; out holds exactly the characters produced.
void ansi_to_wide(const char* text, std::size_t len, std::u16string& out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and nothing else; 0 on success,
// CLSID_TEXT_INVALID otherwise (out is then all zeros).
std::int32_t clsid_from_wide_text(std::u16string_view text, GUID& out);
std::int32_t clsid_from_wide_text(const char16_t* text, GUID& out);
std::int32_t clsid_from_text(const char* text, GUID& out);
