// Wide text from the narrow charset, and class identifiers from their braced text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A class identifier laid out as COM lays it out. Kept local to the server until
// the platform's COM layer provides the shared one.
struct server_guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    bool operator==(const server_guid&) const = default;
};

// The parser's failure code for text that is not a braced class identifier.
inline constexpr std::int32_t CLSID_TEXT_INVALID = static_cast<std::int32_t>(0x800401F3u);

// Converts exactly len bytes; out holds exactly the characters produced.
void ansi_to_wide(const char* text, std::size_t len, std::u16string& out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and nothing else; 0 on success,
// CLSID_TEXT_INVALID otherwise (out is then all zeros).
std::int32_t clsid_from_wide_text(std::u16string_view text, server_guid& out);
std::int32_t clsid_from_wide_text(const char16_t* text, server_guid& out);
std::int32_t clsid_from_text(const char* text, server_guid& out);
