/*
 * Writes palette images to a stream, as PNG through libpng or as BMP by hand. png_coder wraps the
 * libpng write structures and routes the library's callbacks to its own methods, which
 * png_stream_writer redirects to an ostream. The calls must run in the order init, header,
 * palette, info, rows, end. libpng errors travel as a thrown message that write_png_image turns
 * into false, while stream failures stay in the stream's state for the caller to test.
 */
#include "template/png_coder.h"

#include <png.h>

#include <cstring>
#include <ostream>

namespace {

// libpng keeps separate pointers for errors and for output; init passes this coder as both, so
// either callback finds its object.
png_coder* coder_of_error(png_structp png) { return static_cast<png_coder*>(png_get_error_ptr(png)); }
png_coder* coder_of_io(png_structp png) { return static_cast<png_coder*>(png_get_io_ptr(png)); }

void png_error_callback(png_structp png, png_const_charp message) {
    coder_of_error(png)->error(message);
    // error never returns; should an override return, libpng's own error path
    // must not be entered with our frames below it.
    throw static_cast<const char*>("png error");
}
void png_warning_callback(png_structp png, png_const_charp message) { coder_of_error(png)->warning(message); }
void png_write_callback(png_structp png, png_bytep data, png_size_t length) { coder_of_io(png)->write(data, length); }
void png_flush_callback(png_structp png) { coder_of_io(png)->flush(); }

// Stores the low byte first whatever the machine's byte order, as BMP requires: 0x4D42 becomes 42
// 4D, the letters BM.
void put16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Throws the pointer itself, and write_png_image catches exactly const char*; an override throwing
// another type would pass that handler.
void png_coder::error(const char* message) { throw message; }
void png_coder::warning(const char*) {}
void png_coder::write(const void*, std::size_t) {}
void png_coder::flush() {}

// May be called again: existing structures are kept and only the write callbacks are set anew.
bool png_coder::init() {
    if (!png_) {
        // The version this program was built with: libpng refuses a caller
        // whose version differs from its own before the second dot.
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, png_error_callback, png_warning_callback);
        if (!png_) return false;
    }
    png_set_write_fn(png_, this, png_write_callback, png_flush_callback);
    if (!info_) {
        info_ = png_create_info_struct(png_);
        if (!info_) return false;
    }
    return true;
}

void png_coder::set_header(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, bool interlace) {
    png_set_IHDR(png_, info_, width, height, bit_depth, color_type, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
}

void png_coder::set_palette(int count, const std::uint8_t* rgb) {
    png_color colours[256];
    if (count < 0) count = 0;
    // The local array holds 256 entries, so a larger count must not reach the loop.
    if (count > 256) count = 256;
    for (int i = 0; i < count; ++i) colours[i] = png_color{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    png_set_PLTE(png_, info_, colours, count);
}

void png_coder::write_info() { png_write_info(png_, info_); }
void png_coder::write_row(const std::uint8_t* row) { png_write_row(png_, row); }
void png_coder::write_end() { png_write_end(png_, info_); }

png_coder::~png_coder() {
    // Also runs while a libpng error unwinds, and copes with an init that stopped before the info
    // structure was made.
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
}

void png_stream_writer::write(const void* data, std::size_t length) {
    try {
        stream->write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    } catch (...) {
        // A stream that throws on failure keeps its failure in its state.
    }
}

void png_stream_writer::flush() {
    try {
        stream->flush();
    } catch (...) {
    }
}

bool write_png_image(std::ostream& out, int width, int height, int bits_per_pixel, const RGBQUAD* table,
                     const std::uint8_t* bits, std::size_t stride) {
    if (!table || !bits) return false;
    png_stream_writer w(out);
    try {
        if (!w.init()) return false;
        w.set_header(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), bits_per_pixel,
                     PNG_COLOR_TYPE_PALETTE, false);
        // The palette has one entry for each index the depth can express: 16 at 4 bits, 256 at 8.
        const int n = bits_per_pixel == 4 || bits_per_pixel == 8 ? 1 << bits_per_pixel : 0;
        std::uint8_t rgb[256 * 3];
        for (int i = 0; i < n; ++i) {
            // RGBQUAD stores blue first, PNG wants red first, so the channels are picked by name.
            rgb[3 * i] = table[i].rgbRed;
            rgb[3 * i + 1] = table[i].rgbGreen;
            rgb[3 * i + 2] = table[i].rgbBlue;
        }
        w.set_palette(n, rgb);
        w.write_info();
        // Steps by the padded stride, while libpng reads only the bytes the width needs: 10 of 12
        // for ten 8-bit pixels. At 4 bits both formats put the left pixel in the high half of the
        // byte, so rows pass unchanged.
        for (int j = 0; j < height; ++j) w.write_row(bits + std::size_t(j) * stride);
        w.write_end();
        return true;
    } catch (const char*) {
        return false;
    }
}

void write_bmp_image(std::ostream& out, const BITMAPINFO& info, const std::uint8_t* bits) {
    const BITMAPINFOHEADER& h = info.bmiHeader;
    const std::uint32_t n = h.biBitCount == 4 ? 16 : 256;
    // Pixels start after the 14-byte file header, the 40-byte info header and four bytes per
    // colour: 54 + 64 = 118 at 4 bits, 54 + 1024 = 1078 at 8.
    const std::uint32_t off = 14 + 40 + 4 * n;
    unsigned char head[14 + 40];
    put16(head + 0, 0x4D42);
    put32(head + 2, off + h.biSizeImage);
    put16(head + 6, 0);
    put16(head + 8, 0);
    put32(head + 10, off);
    unsigned char* b = head + 14;
    put32(b + 0, h.biSize);
    put32(b + 4, static_cast<std::uint32_t>(h.biWidth));
    // The negative height set by render keeps its two's complement bits, which marks the rows as
    // stored from the top down; -5 is written as FFFFFFFB.
    put32(b + 8, static_cast<std::uint32_t>(h.biHeight));
    put16(b + 12, h.biPlanes);
    put16(b + 14, h.biBitCount);
    put32(b + 16, h.biCompression);
    put32(b + 20, h.biSizeImage);
    put32(b + 24, static_cast<std::uint32_t>(h.biXPelsPerMeter));
    put32(b + 28, static_cast<std::uint32_t>(h.biYPelsPerMeter));
    put32(b + 32, h.biClrUsed);
    put32(b + 36, h.biClrImportant);
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    unsigned char table[4 * 256];
    for (std::uint32_t i = 0; i < n; ++i) {
        table[4 * i] = info.bmiColors[i].rgbBlue;
        table[4 * i + 1] = info.bmiColors[i].rgbGreen;
        table[4 * i + 2] = info.bmiColors[i].rgbRed;
        table[4 * i + 3] = info.bmiColors[i].rgbReserved;
    }
    out.write(reinterpret_cast<const char*>(table), 4 * n);
    // Rows go out with their padding, since BMP uses the same four-byte alignment.
    out.write(reinterpret_cast<const char*>(bits), static_cast<std::streamsize>(h.biSizeImage));
}
