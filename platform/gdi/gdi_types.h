// The drawing types that styles produce and drawing code consumes: a font
// description with the exact field layout of the drawing layer, a colour word,
// and MulDiv.
#pragma once

#include <cstdint>

using COLORREF = std::uint32_t;  // red + green * 256 + blue * 65536

#pragma pack(push, 1)
struct LOGFONT {
    std::int32_t lfHeight;
    std::int32_t lfWidth;
    std::int32_t lfEscapement;
    std::int32_t lfOrientation;
    std::int32_t lfWeight;
    std::uint8_t lfItalic;
    std::uint8_t lfUnderline;
    std::uint8_t lfStrikeOut;
    std::uint8_t lfCharSet;
    std::uint8_t lfOutPrecision;
    std::uint8_t lfClipPrecision;
    std::uint8_t lfQuality;
    std::uint8_t lfPitchAndFamily;
    char lfFaceName[32];
};
#pragma pack(pop)
static_assert(sizeof(LOGFONT) == 60, "LOGFONT is 60 bytes");

constexpr COLORREF RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}
constexpr std::uint8_t RGB_RED(COLORREF c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t RGB_GREEN(COLORREF c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t RGB_BLUE(COLORREF c) { return static_cast<std::uint8_t>(c >> 16); }

// number * numerator / denominator with a 64-bit product, rounded half away from
// zero; -1 when the denominator is 0 or the result does not fit in 32 bits.
std::int32_t MulDiv(std::int32_t number, std::int32_t numerator, std::int32_t denominator) noexcept;
