// The image writers of rendered controls: PNG through libpng (palette images
// written through callbacks) and BMP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "platform/gdi/gdi.h"

struct png_struct_def;
struct png_info_def;

// A libpng write structure with its callbacks as virtual operations. An error
// of the library leaves it as a `const char*` exception carrying the message
// (error never returns into the library); whoever drives a coder catches
// exactly that type.
class png_coder {
public:
    png_coder() = default;
    png_coder(const png_coder&) = delete;
    png_coder& operator=(const png_coder&) = delete;

    virtual void error(const char* message);  // throws message
    virtual void warning(const char* message);
    virtual void write(const void* data, std::size_t length);
    virtual void flush();

    // The write structure (created once, for the library version this program
    // is built with) and the info structure; false when either cannot be made.
    bool init();
    void set_header(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, bool interlace);
    // count {red, green, blue} triples.
    void set_palette(int count, const std::uint8_t* rgb);
    void write_info();
    void write_row(const std::uint8_t* row);
    void write_end();

protected:
    // Not virtual: a coder is destroyed as what it was made.
    ~png_coder();

private:
    png_struct_def* png_ = nullptr;
    png_info_def* info_ = nullptr;
};

// Sends the file's bytes to a stream (not owned).
class png_stream_writer : public png_coder {
public:
    explicit png_stream_writer(std::ostream& out) : stream(&out) {}
    ~png_stream_writer() = default;
    void write(const void* data, std::size_t length) override;
    // Sets the stream's bad bit when its buffer cannot be synchronised.
    void flush() override;

    std::ostream* stream;
};

// A palette image of 4 or 8 bits per pixel: the colour table (2^bpp entries)
// becomes PLTE, rows go top first, stride bytes apart. False on any libpng
// error; the bytes written so far stay in the stream.
bool write_png_image(std::ostream& out, int width, int height, int bits_per_pixel, const RGBQUAD* table,
                     const std::uint8_t* bits, std::size_t stride);

// A BMP file: the 14-byte file header, the information block with its colour
// table of 2^bpp entries, then biSizeImage bytes of rows, as a pixel read left
// them (all numbers little-endian).
void write_bmp_image(std::ostream& out, const BITMAPINFO& info, const std::uint8_t* bits);
