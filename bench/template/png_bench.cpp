// PNG writing of a 1024 x 768 chart at 8 bits per pixel: the image writer of
// rendered controls beside libpng driven directly with the same settings
// (palette, no interlace, default compression and filters) into the same kind
// of stream. Both report bytes of pixel rows per second. Also the pixel read
// that feeds them (nearest palette colours of the drawn surface).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/gdi/gdi.h"
#include "template/png_coder.h"

namespace {

// Draws a synthetic chart through cairo on a GDI bitmap, reads it back as 8-bit palette indices,
// and times the encoding and the reading separately. The two encoder benchmarks share one chart,
// built on first use and constant afterwards, so they compress identical rows with an identical
// palette. Each also reports the size of its file, which shows whether a faster run merely
// compressed less. The read benchmark draws its own surface once and repeats only the pixel read.
constexpr int width = 1024, height = 768, bpp = 8;

struct chart {
    BITMAPINFO info{};
    std::vector<std::uint8_t> bits;
    std::size_t stride = 0;
};

// Background, grid, labels and three pens.
void draw_chart(cairo_t* cr) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_set_line_width(cr, 1);
    // The half-pixel offset centres a line one unit wide on a pixel column, so it fills that
    // column instead of blurring over two. With a step of 96 from 60, the lines run from 60 to
    // 1020.
    for (int x = 60; x < width; x += 96) {
        cairo_move_to(cr, x + 0.5, 20);
        cairo_line_to(cr, x + 0.5, height - 40);
    }
    for (int y = 20; y < height - 40; y += 70) {
        cairo_move_to(cr, 60, y + 0.5);
        cairo_line_to(cr, width - 10, y + 0.5);
    }
    // One stroke draws the whole grid, then empties the path, so the grid is not drawn again with
    // the later pens.
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 12);
    for (int x = 60; x < width; x += 96) {
        cairo_move_to(cr, x - 16, height - 20);
        cairo_show_text(cr, "10:00:00");
    }
    const double colours[3][3] = {{1, 0, 0}, {0, 0.5, 0}, {0, 0, 1}};
    // The amplitudes are 150, 190 and 230 around the middle at 384, so even the widest curve stays
    // between 154 and 614, inside the bitmap.
    for (int p = 0; p < 3; ++p) {
        cairo_set_source_rgb(cr, colours[p][0], colours[p][1], colours[p][2]);
        cairo_set_line_width(cr, 2);
        for (int x = 60; x < width - 10; x += 2) {
            double y = height / 2.0 + (150 + 40 * p) * std::sin(x / (60.0 + 25 * p) + p);
            if (x == 60) cairo_move_to(cr, x, y);
            else cairo_line_to(cr, x, y);
        }
        cairo_stroke(cr);
    }
}

void read_pixels(HDC dc, HBITMAP bmp, chart& c) {
    // The negative height asks for top-down rows: the first row in the buffer is the top of the
    // picture, the order in which PNG stores rows.
    c.info.bmiHeader = {40, width, -height, 1, bpp, BI_RGB, 0, 0, 0, 0, 0};
    // Without a buffer, this call only fills in the header; its biSizeImage then sizes the buffer
    // for the second call, which copies the pixels.
    GetDIBits(dc, bmp, 0, height, nullptr, &c.info, DIB_RGB_COLORS);
    c.bits.resize(c.info.bmiHeader.biSizeImage);
    GetDIBits(dc, bmp, 0, height, c.bits.data(), &c.info, DIB_RGB_COLORS);
    // Rows of a DIB are padded to four bytes. 1024 one-byte pixels need no padding, so 786432 /
    // 768 gives 1024.
    c.stride = c.info.bmiHeader.biSizeImage / height;
}

// The chart read as the printer reads it.
const chart& the_chart() {
    static const chart c = [] {
        chart c;
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP bmp = CreateCompatibleBitmap(dc, width, height);
        HGDIOBJ old = SelectObject(dc, bmp);
        draw_chart(gdi_cairo(dc));
        // GetDIBits requires that the bitmap is not selected into a device context, so the old one
        // goes back before the read.
        SelectObject(dc, old);
        read_pixels(dc, bmp, c);
        DeleteDC(dc);
        DeleteObject(bmp);
        return c;
    }();
    return c;
}

void BM_PngStreamWriter(benchmark::State& state) {
    // Fetched ahead of the loop, so that drawing the chart on first use is not timed.
    const chart& c = the_chart();
    std::size_t file = 0;
    for (auto _ : state) {
        std::ostringstream out;
        if (!write_png_image(out, width, height, bpp, c.info.bmiColors, c.bits.data(), c.stride))
            state.SkipWithError("png failed");
        file = out.str().size();
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(c.bits.size()));
    state.counters["file_bytes"] = double(file);
}
BENCHMARK(BM_PngStreamWriter)->Unit(benchmark::kMillisecond);

void BM_LibpngAlone(benchmark::State& state) {
    const chart& c = the_chart();
    std::size_t file = 0;
    for (auto _ : state) {
        std::ostringstream out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back here. Each iteration makes a new write struct,
        // so the jump point must be set again each time.
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            state.SkipWithError("png failed");
            break;
        }
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, png_size_t n) {
                static_cast<std::ostream*>(png_get_io_ptr(p))->write(reinterpret_cast<const char*>(data),
                                                                      std::streamsize(n));
            },
            [](png_structp p) { static_cast<std::ostream*>(png_get_io_ptr(p))->flush(); });
        png_set_IHDR(png, info, width, height, bpp, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color pal[256];
        // Copied field by field, because RGBQUAD stores blue first and png_color red first.
        for (int i = 0; i < 256; ++i)
            pal[i] = png_color{c.info.bmiColors[i].rgbRed, c.info.bmiColors[i].rgbGreen, c.info.bmiColors[i].rgbBlue};
        png_set_PLTE(png, info, pal, 256);
        png_write_info(png, info);
        for (int j = 0; j < height; ++j) png_write_row(png, c.bits.data() + std::size_t(j) * c.stride);
        // This writes out the remaining compressed data and the end chunk, so the size is taken
        // only afterwards.
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        file = out.str().size();
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(c.bits.size()));
    state.counters["file_bytes"] = double(file);
}
BENCHMARK(BM_LibpngAlone)->Unit(benchmark::kMillisecond);

// The read of the drawn surface at 8 bits per pixel; bytes are surface bytes.
void BM_ReadPixels(benchmark::State& state) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(dc, width, height);
    HGDIOBJ old = SelectObject(dc, bmp);
    draw_chart(gdi_cairo(dc));
    SelectObject(dc, old);
    // Kept outside the loop: after the first read the buffer already has its size, and later reads
    // do not allocate.
    chart c;
    for (auto _ : state) {
        read_pixels(dc, bmp, c);
        benchmark::DoNotOptimize(c.bits.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * width * height * 4);
    DeleteDC(dc);
    DeleteObject(bmp);
}
BENCHMARK(BM_ReadPixels)->Unit(benchmark::kMillisecond);

}  // namespace
