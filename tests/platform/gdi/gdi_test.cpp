// The drawing layer: palettes, nearest colours, pixel reads as device-
// independent bitmaps, drawing without antialiasing, bitmap limits.
#include <gtest/gtest.h>

#include <cairo.h>

#include <set>
#include <vector>

#include "platform/gdi/gdi.h"

namespace {

// Leaves rgbReserved out, so the palette test checks that byte by itself.
COLORREF quad_color(const RGBQUAD& q) { return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue); }

// Of the depths asked for here, 4 and 8 have a table, while 1 and 24 give null. The 8-bit entries
// follow a colour cube at 16 + 36r + 6g + b with channel steps of 51, then greys from 232 at 8 +
// 10i. So 16 + 36 + 12 + 3 is r=1, g=2, b=3, which gives 51, 102, 153, and 255 is i=23, which
// gives 238.
TEST(Palettes, ChosenEntries) {
    const RGBQUAD* p4 = gdi_palette(4);
    const RGBQUAD* p8 = gdi_palette(8);
    ASSERT_TRUE(p4 && p8);
    EXPECT_EQ(gdi_palette(1), nullptr);
    EXPECT_EQ(gdi_palette(24), nullptr);
    const struct {
        const RGBQUAD* table;
        int index;
        COLORREF color;
    } cases[] = {
        {p4, 0, RGB(0, 0, 0)},        {p4, 1, RGB(128, 0, 0)},      {p4, 4, RGB(0, 0, 128)},
        {p4, 7, RGB(192, 192, 192)},  {p4, 8, RGB(128, 128, 128)},  {p4, 11, RGB(255, 255, 0)},
        {p4, 15, RGB(255, 255, 255)}, {p8, 9, RGB(255, 0, 0)},      {p8, 16, RGB(0, 0, 0)},
        {p8, 16 + 36 + 12 + 3, RGB(51, 102, 153)},                  {p8, 231, RGB(255, 255, 255)},
        {p8, 232, RGB(8, 8, 8)},      {p8, 255, RGB(238, 238, 238)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(quad_color(c.table[c.index]), c.color);
        EXPECT_EQ(c.table[c.index].rgbReserved, 0);
    }
}

// On a tie the lower index wins: 8-bit black is at 0 and 16, and pure red is at 9 as well as in
// the cube. With no exact entry the closest one is taken: 200 grey goes to 251, which holds 8 + 10
// * 19 = 198, rather than to the cube's 204 or to 192 at index 7.
TEST(Palettes, NearestColour) {
    const struct {
        int bpp;
        COLORREF color;
        int index;
    } cases[] = {
        {4, RGB(200, 200, 200), 7},  {4, RGB(100, 0, 0), 1},    {4, RGB(250, 5, 5), 9},
        {4, RGB(0, 0, 0), 0},        {8, RGB(0, 0, 0), 0},      // exact in two places: the lower index
        {8, RGB(200, 200, 200), 251}, {8, RGB(255, 0, 0), 9},   {8, RGB(50, 100, 150), 16 + 36 + 12 + 3},
        {8, RGB(192, 192, 192), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " " << std::hex << c.color);
        EXPECT_EQ(gdi_nearest_index(c.bpp, c.color), c.index);
    }
}

// A memory context with a bitmap selected; the fixture deletes both.
class Surface : public ::testing::Test {
protected:
    // Keeps what SelectObject returned in old_, because read() can only take the bitmap out of the
    // context by selecting that object back.
    void make(int w, int h) {
        mem_ = CreateCompatibleDC(nullptr);
        bmp_ = CreateCompatibleBitmap(mem_, w, h);
        ASSERT_NE(bmp_, nullptr);
        old_ = SelectObject(mem_, bmp_);
        ASSERT_NE(old_, nullptr);
    }
    // The right and bottom edges are not painted: fill(0, 0, 1, 1, c) colours the single pixel at
    // 0, 0.
    void fill(int l, int t, int r, int b, COLORREF c) {
        HBRUSH brush = CreateSolidBrush(c);
        RECT rc{l, t, r, b};
        EXPECT_EQ(FillRect(mem_, &rc, brush), 1);
        DeleteObject(brush);
    }
    // Deselects and reads the whole bitmap.
    std::vector<std::uint8_t> read(int bpp, int w, int h, bool top_down, BITMAPINFO& info) {
        // GetDIBits gives 0 for a bitmap that is still selected, so the old object goes in first.
        // The bitmap is selected again at the end, which lets a test call read() several times.
        SelectObject(mem_, old_);
        info = BITMAPINFO{};
        info.bmiHeader.biSize = 40;
        info.bmiHeader.biWidth = w;
        // A negative height asks for the top row first, a positive one for the bottom row first.
        info.bmiHeader.biHeight = top_down ? -h : h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = static_cast<GDI_WORD>(bpp);
        // With no buffer the call only fills in the header, and biSizeImage then gives the size
        // for the second call.
        EXPECT_EQ(GetDIBits(mem_, bmp_, 0, h, nullptr, &info, DIB_RGB_COLORS), h);
        // The 0xEE filler shows up in a comparison if the second call leaves a byte unwritten,
        // padding included.
        std::vector<std::uint8_t> bits(info.bmiHeader.biSizeImage, 0xEE);
        EXPECT_EQ(GetDIBits(mem_, bmp_, 0, h, bits.data(), &info, DIB_RGB_COLORS), h);
        SelectObject(mem_, bmp_);
        return bits;
    }
    // The context goes first because the bitmap is still selected in it, and a selected bitmap
    // cannot be deleted. The null checks cover a make() that stopped early.
    void TearDown() override {
        if (mem_) DeleteDC(mem_);
        if (bmp_) {
            EXPECT_TRUE(DeleteObject(bmp_));
        }
    }
    HDC mem_ = nullptr;
    HBITMAP bmp_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

// Red, green, blue and white are entries 9, 10, 12 and 15. The left pixel takes the high nibble,
// so the top row 9, 10, 12 becomes 0x9A, 0xC0 and two zero bytes up to the 4-byte boundary.
TEST_F(Surface, FourBitRowsNibblesAndPadding) {
    make(3, 2);
    fill(0, 0, 1, 1, RGB(255, 0, 0));
    fill(1, 0, 2, 1, RGB(0, 255, 0));
    fill(2, 0, 3, 1, RGB(0, 0, 255));
    fill(0, 1, 3, 2, RGB(255, 255, 255));
    BITMAPINFO info;
    std::vector<std::uint8_t> top = read(4, 3, 2, true, info);
    EXPECT_EQ(info.bmiHeader.biSizeImage, 8u);  // ((3 * 4 + 31) / 32) * 4 = 4 bytes a row
    EXPECT_EQ(top, (std::vector<std::uint8_t>{0x9A, 0xC0, 0, 0, 0xFF, 0xF0, 0, 0}));
    // The read also fills the colour table behind the header, so the indices can be turned back
    // into colours.
    EXPECT_EQ(quad_color(info.bmiColors[12]), RGB(0, 0, 255));
    std::vector<std::uint8_t> bottom = read(4, 3, 2, false, info);
    EXPECT_EQ(bottom, (std::vector<std::uint8_t>{0xFF, 0xF0, 0, 0, 0x9A, 0xC0, 0, 0}));
    // At 8 bits a row is ((3 * 8 + 31) / 32) * 4 = 4 bytes: three indices and one zero.
    std::vector<std::uint8_t> eight = read(8, 3, 2, true, info);
    EXPECT_EQ(eight, (std::vector<std::uint8_t>{9, 10, 12, 0, 15, 15, 15, 0}));
}

// Fractional end points, a 1.3 wide line, an arc and bold text would all leave blended edge pixels
// if antialiasing were on. Exactly two colours in the whole bitmap show that it is off.
TEST_F(Surface, ShapesAndTextKeepTheirColours) {
    make(120, 40);
    fill(0, 0, 120, 40, RGB(255, 255, 255));
    cairo_t* cr = gdi_cairo(mem_);
    ASSERT_NE(cr, nullptr);
    // The save and restore pair keeps the source colour, line width and font from staying behind
    // in the context's cairo state.
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_set_line_width(cr, 1.3);
    cairo_move_to(cr, 0.2, 0.7);
    cairo_line_to(cr, 119.4, 37.1);
    cairo_stroke(cr);
    cairo_arc(cr, 60, 20, 9.5, 0, 6.283);
    cairo_stroke(cr);
    LOGFONT font{};
    font.lfHeight = -14;
    font.lfWeight = 700;
    gdi_set_font(cr, font);
    cairo_move_to(cr, 5, 30);
    cairo_show_text(cr, "Trend 42");
    cairo_restore(cr);
    std::set<COLORREF> seen;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) seen.insert(GetPixel(mem_, x, y));
    EXPECT_EQ(seen, (std::set<COLORREF>{RGB(255, 255, 255), RGB(0, 0, 255)}));
    // Column 120 is one past the last, and a pixel outside the bitmap reads as 0xFFFFFFFF.
    EXPECT_EQ(GetPixel(mem_, 120, 0), 0xFFFFFFFFu);
}

TEST_F(Surface, ReadsRefusedWhileSelectedOrMalformed) {
    make(4, 4);
    BITMAPINFO info{};
    // A valid request for the 4 x 4 bitmap: top-down, 8 bits. Each refusal below changes one thing
    // in it, so the cause is clear.
    info.bmiHeader = {40, 4, -4, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetDIBits(mem_, bmp_, 0, 4, nullptr, &info, DIB_RGB_COLORS), 0);  // still selected
    SelectObject(mem_, old_);
    EXPECT_EQ(GetDIBits(mem_, bmp_, 0, 4, nullptr, &info, DIB_RGB_COLORS), 4);
    for (int bpp : {1, 16, 24, 32}) {
        info.bmiHeader.biBitCount = static_cast<GDI_WORD>(bpp);
        EXPECT_EQ(GetDIBits(mem_, bmp_, 0, 4, nullptr, &info, DIB_RGB_COLORS), 0);
    }
    // Back to a depth that works, so that the width of 5 against the bitmap's 4 is the only
    // mismatch.
    info.bmiHeader.biBitCount = 8;
    info.bmiHeader.biWidth = 5;
    EXPECT_EQ(GetDIBits(mem_, bmp_, 0, 4, nullptr, &info, DIB_RGB_COLORS), 0);
    SelectObject(mem_, bmp_);
}

TEST(Bitmaps, SizeLimits) {
    HDC dc = CreateCompatibleDC(nullptr);
    // Zero and negative sides fail, and so does a side of 16385. 9000 x 9000 has both sides within
    // that limit but is 81,000,000 pixels, so the area is limited too.
    for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {-1, 5}, {16385, 1}, {1, 16385}, {9000, 9000}})
        EXPECT_EQ(CreateCompatibleBitmap(dc, w, h), nullptr) << w << "x" << h;
    HBITMAP b = CreateCompatibleBitmap(dc, 16384, 2);
    EXPECT_NE(b, nullptr);
    EXPECT_TRUE(DeleteObject(b));
    DeleteDC(dc);
}

// The colour is a setting shared beyond this test, so the starting value is put back. The system
// brush is not the caller's to delete, and DeleteObject refuses it.
TEST(Settings, ButtonFace) {
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), 0xC0C0C0u);
    gdi_set_button_face_color(RGB(10, 20, 30));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(10, 20, 30));
    gdi_set_button_face_color(0xC0C0C0);
    EXPECT_FALSE(DeleteObject(GetSysColorBrush(COLOR_BTNFACE)));
}

TEST(Windows, ClassRegisteredOnce) {
    WNDCLASSA wc{};
    wc.lpszClassName = "gdi_test_class";
    wc.lpfnWndProc = DefWindowProcA;
    EXPECT_NE(RegisterClassA(&wc), 0);
    // A second registration under the same name fails with its own error code and leaves the first
    // in force: the window below is still created from it.
    EXPECT_EQ(RegisterClassA(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    HWND w = CreateWindowExA(0, "gdi_test_class", "t", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(CreateWindowExA(0, "no_such_class", "t", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    HDC dc = GetDC(w);
    EXPECT_NE(dc, nullptr);
    EXPECT_EQ(ReleaseDC(w, dc), 1);
    EXPECT_TRUE(DestroyWindow(w));
}

}  // namespace
