// The drawing layer: hidden host windows, device contexts, bitmaps over cairo
// image surfaces, brushes, and the reading of a bitmap's pixels as a
// device-independent bitmap of 4 or 8 bits per pixel with a fixed palette.
//
// A memory device context with a bitmap selected draws into that bitmap's
// cairo surface; gdi_cairo gives the cairo context to draw with. Drawing is
// without antialiasing, so shapes and text keep the colours they were drawn
// in and map cleanly to the palettes.
#pragma once

#include <cstdint>

#include "platform/com/kernel.h"
#include "platform/gdi/gdi_types.h"

// cairo's own declaration, so that this header needs no cairo include path.
typedef struct _cairo cairo_t;

using GDI_LONG = std::int32_t;
using GDI_UINT = unsigned int;
using GDI_DWORD = std::uint32_t;
using GDI_WORD = std::uint16_t;

struct gdi_dc;
struct gdi_object;

// Windows are the kernel layer's message windows (HWND, MSG, DestroyWindow).
using HDC = gdi_dc*;
using HGDIOBJ = gdi_object*;
using HBITMAP = gdi_object*;
using HBRUSH = gdi_object*;
using ATOM = std::uint16_t;

struct RECT {
    GDI_LONG left;
    GDI_LONG top;
    GDI_LONG right;
    GDI_LONG bottom;
};
using RECTL = RECT;

struct POINT {
    GDI_LONG x;
    GDI_LONG y;
};

struct SIZE {
    GDI_LONG cx;
    GDI_LONG cy;
};

// ---------------------------------------------------------------- settings

// The system colours the layer knows.
enum : int { COLOR_BTNFACE = 15 };

// The button-face colour, a setting of this installation: 0xC0C0C0 unless set.
COLORREF gdi_button_face_color() noexcept;
void gdi_set_button_face_color(COLORREF c) noexcept;

GDI_DWORD GetSysColor(int index) noexcept;
// A stock brush of the system colour (never deleted); null for an unknown index.
HBRUSH GetSysColorBrush(int index) noexcept;

// ---------------------------------------------------------------- windows

enum : GDI_UINT { CS_VREDRAW = 0x1, CS_HREDRAW = 0x2 };
enum : GDI_DWORD { ERROR_CLASS_ALREADY_EXISTS = 1410 };

struct WNDCLASSA {
    GDI_UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    void* hInstance;
    void* hIcon;
    void* hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

// Window classes of this process. A second registration of a name fails with
// ERROR_CLASS_ALREADY_EXISTS (GetLastError).
ATOM RegisterClassA(const WNDCLASSA* wc) noexcept;
GDI_DWORD GetLastError() noexcept;
LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) noexcept;

// A window is never shown: a message window of the calling thread with the
// class's procedure (DestroyWindow ends it). Null when the class is not
// registered. Position and size mean nothing off-screen; MoveWindow only
// checks the window.
HWND CreateWindowExA(GDI_DWORD ex_style, const char* class_name, const char* title, GDI_DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, void* instance, void* param) noexcept;
bool MoveWindow(HWND w, int x, int y, int width, int height, bool repaint) noexcept;

// ---------------------------------------------------------------- device contexts and bitmaps

// A window's device context: it draws nowhere, but bitmaps and memory contexts
// are made compatible with it.
HDC GetDC(HWND w) noexcept;
int ReleaseDC(HWND w, HDC dc) noexcept;
HDC CreateCompatibleDC(HDC dc) noexcept;
bool DeleteDC(HDC dc) noexcept;

// Largest bitmap: each side 1 .. gdi_max_side pixels and at most
// gdi_max_bitmap_bytes of pixel memory; anything else makes no bitmap.
inline constexpr int gdi_max_side = 16384;
#ifndef PW_FUZZ_MAX_BITMAP_BYTES
inline constexpr std::uint64_t gdi_max_bitmap_bytes = 256ull << 20;
#else
// The fuzz targets (tests/fuzz/fuzz-build.sh) draw smaller bitmaps: the largest
// takes seconds to draw and convert in their instrumented build.
inline constexpr std::uint64_t gdi_max_bitmap_bytes = PW_FUZZ_MAX_BITMAP_BYTES;
#endif

// A bitmap of width x height pixels, filled black; null outside the limits
// above or when memory is exhausted.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) noexcept;
// A solid brush of the colour.
HBRUSH CreateSolidBrush(COLORREF c) noexcept;
// Selects a bitmap into a memory context and answers the one selected before
// (a fresh context answers its placeholder, which deselects when selected
// back), or a brush (answers the previous brush). Null on failure.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) noexcept;
// Deletes a bitmap or brush; a bitmap still selected, or a stock brush, is refused.
bool DeleteObject(HGDIOBJ obj) noexcept;

// The cairo context that draws into the bitmap selected in dc, or null. It
// belongs to the device context (do not destroy it) and lives until the bitmap
// is deselected or the context deleted; draw between cairo_save and
// cairo_restore. Antialiasing is off for shapes and text.
cairo_t* gdi_cairo(HDC dc) noexcept;

// Fills the rectangle (right and bottom excluded) with the brush's colour.
int FillRect(HDC dc, const RECT* r, HBRUSH brush) noexcept;
// The colour of one pixel of the selected bitmap; 0xFFFFFFFF outside it.
COLORREF GetPixel(HDC dc, int x, int y) noexcept;

// Sets the cairo font of a context from a font description: the face name
// (fontconfig picks the nearest face), weight, italic; a negative height is the
// character height in pixels, a positive one the cell height, 0 a default.
void gdi_set_font(cairo_t* cr, const LOGFONT& font) noexcept;

// ---------------------------------------------------------------- device-independent bitmaps

#pragma pack(push, 1)
struct BITMAPFILEHEADER {
    GDI_WORD bfType;
    GDI_DWORD bfSize;
    GDI_WORD bfReserved1;
    GDI_WORD bfReserved2;
    GDI_DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

struct BITMAPINFOHEADER {
    GDI_DWORD biSize;
    GDI_LONG biWidth;
    GDI_LONG biHeight;
    GDI_WORD biPlanes;
    GDI_WORD biBitCount;
    GDI_DWORD biCompression;
    GDI_DWORD biSizeImage;
    GDI_LONG biXPelsPerMeter;
    GDI_LONG biYPelsPerMeter;
    GDI_DWORD biClrUsed;
    GDI_DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
    std::uint8_t rgbBlue;
    std::uint8_t rgbGreen;
    std::uint8_t rgbRed;
    std::uint8_t rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

// Room for the largest colour table this layer writes (8 bits per pixel).
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[256];
};
static_assert(sizeof(BITMAPINFO) == 40 + 4 * 256);

enum : GDI_UINT { DIB_RGB_COLORS = 0 };
enum : GDI_DWORD { BI_RGB = 0 };

// The fixed palettes of the pixel reads. 4 bits: the 16 standard colours in
// their usual order (black, dark red, dark green, dark yellow, dark blue, dark
// magenta, dark cyan, light grey, grey, red, green, yellow, blue, magenta,
// cyan, white). 8 bits: those 16, then the 6x6x6 colour cube with the levels
// 0, 51, 102, 153, 204, 255 (index 16 + 36 r + 6 g + b), then 24 greys
// 8, 18, ..., 238.
const RGBQUAD* gdi_palette(int bits_per_pixel) noexcept;  // null unless 4 or 8
// The palette index nearest to the colour (least squared distance in red,
// green and blue; the lower index on a tie).
int gdi_nearest_index(int bits_per_pixel, COLORREF c) noexcept;

// Reads lines [start, start + lines) of the bitmap at the depth the block
// asks (biBitCount 4 or 8, biCompression BI_RGB), mapping each pixel to its
// nearest palette colour without dithering. The bitmap must not be selected in
// any context. Rows are biHeight < 0 top-down, else bottom-up;
// each row is ((width * bpp + 31) / 32) * 4 bytes, the left pixel in the high
// nibble at 4 bits, padding zero. Without bits: fills biSizeImage and the colour
// table and answers the bitmap's height. With bits: answers the number of lines
// written. 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, GDI_UINT start, GDI_UINT lines, void* bits, BITMAPINFO* info,
              GDI_UINT usage) noexcept;
