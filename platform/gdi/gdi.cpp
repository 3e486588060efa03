/*
 * Carries out a small set of Windows drawing calls on cairo image surfaces. A memory context can
 * draw only while a bitmap is selected: SelectObject creates the cairo_t that FillRect and users
 * of gdi_cairo draw through, and deselecting destroys it. The bitmap must be deselected before
 * GetDIBits will turn it into palette pixels or DeleteObject will free it. Handles are plain
 * pointers, and a kind field tells bitmaps from brushes. Window classes sit in one locked
 * registry, and window contexts have no surface to draw on.
 */
#include "platform/gdi/gdi.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <map>
#include <string>

// Common head of everything an HGDIOBJ can point to. There is no virtual destructor, so an object
// must be deleted through its concrete type, chosen by kind as DeleteObject does.
struct gdi_object {
    enum kind_t { bitmap, brush, system_brush } kind;
    explicit gdi_object(kind_t k) : kind(k) {}
};

namespace {

struct bitmap_object : gdi_object {
    bitmap_object() : gdi_object(bitmap) {}
    cairo_surface_t* surface = nullptr;
    int width = 0;
    int height = 0;
    // The context this bitmap is selected in, else null. It mirrors gdi_dc::bitmap, and the two
    // must change together.
    HDC selected_in = nullptr;
};

struct brush_object : gdi_object {
    explicit brush_object(kind_t k) : gdi_object(k) {}
    COLORREF color = 0;  // solid brushes
    int system_index = 0;  // system brushes: the colour is read when used
};

bitmap_object* as_bitmap(HGDIOBJ o) { return o && o->kind == gdi_object::bitmap ? static_cast<bitmap_object*>(o) : nullptr; }
// What a memory context holds before a bitmap is selected; selecting it back
// deselects the bitmap.
bitmap_object* placeholder_bitmap() {
    // One object shared by all contexts. It has no surface, and its selected_in stays null because
    // SelectObject never records it as selected.
    static bitmap_object b;
    return &b;
}

brush_object* as_brush(HGDIOBJ o) {
    return o && (o->kind == gdi_object::brush || o->kind == gdi_object::system_brush) ? static_cast<brush_object*>(o)
                                                                                       : nullptr;
}

// Atomic because any thread may set or read it. Relaxed order is enough, as no other data depends
// on the value.
std::atomic<COLORREF> g_button_face{0xC0C0C0};
// One per thread. Only a failing RegisterClassA sets it, and a later success does not clear it.
thread_local GDI_DWORD t_last_error = 0;

struct class_registry {
    std::mutex lock;
    std::map<std::string, WNDPROC> procs;
};
// Built at first use, so it is ready even for a class registered during static initialisation.
class_registry& classes() {
    static class_registry r;
    return r;
}

COLORREF brush_color(const brush_object* b) {
    return b->kind == gdi_object::system_brush ? COLORREF(GetSysColor(b->system_index)) : b->color;
}

}  // namespace

// Borrows its bitmap and brush and owns only cr. bitmap and cr are set and cleared together, and
// both stay null in a window context.
struct gdi_dc {
    HWND window = nullptr;  // window contexts
    bool memory = false;
    bitmap_object* bitmap = nullptr;  // memory contexts: the selected bitmap
    HBRUSH brush = nullptr;
    cairo_t* cr = nullptr;  // draws into bitmap
};

// ---------------------------------------------------------------- settings

COLORREF gdi_button_face_color() noexcept { return g_button_face.load(std::memory_order_relaxed); }
void gdi_set_button_face_color(COLORREF c) noexcept { g_button_face.store(c & 0xFFFFFF, std::memory_order_relaxed); }

GDI_DWORD GetSysColor(int index) noexcept { return index == COLOR_BTNFACE ? gdi_button_face_color() : 0; }

HBRUSH GetSysColorBrush(int index) noexcept {
    if (index != COLOR_BTNFACE) return nullptr;
    // Holds the index and not a colour, so a changed button face colour shows at the next fill.
    // DeleteObject refuses this kind, since the object is static.
    static brush_object face = [] {
        brush_object b(gdi_object::system_brush);
        b.system_index = COLOR_BTNFACE;
        return b;
    }();
    return &face;
}

// ---------------------------------------------------------------- windows

ATOM RegisterClassA(const WNDCLASSA* wc) noexcept {
    if (!wc || !wc->lpszClassName || !*wc->lpszClassName) {
        t_last_error = 87;  // invalid parameter
        return 0;
    }
    // The function is noexcept, so an exception from the lock or the map would otherwise end the
    // program.
    try {
        auto& r = classes();
        std::lock_guard<std::mutex> g(r.lock);
        // emplace leaves an existing entry alone: a second registration fails and the first
        // procedure stays.
        if (!r.procs.emplace(wc->lpszClassName, wc->lpfnWndProc).second) {
            t_last_error = ERROR_CLASS_ALREADY_EXISTS;
            return 0;
        }
        // The new entry is already counted, so the first class gets 0xC001. The mask keeps the sum
        // within 16 bits.
        return static_cast<ATOM>(0xC000 + (r.procs.size() & 0x3FFF));
    } catch (...) {
        t_last_error = 8;  // not enough memory
        return 0;
    }
}

GDI_DWORD GetLastError() noexcept { return t_last_error; }

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) noexcept { return 0; }

HWND CreateWindowExA(GDI_DWORD, const char* class_name, const char*, GDI_DWORD, int, int, int, int, HWND, void*,
                     void*, void*) noexcept {
    if (!class_name) return nullptr;
    WNDPROC proc = nullptr;
    try {
        auto& r = classes();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.procs.find(class_name);
        if (it == r.procs.end()) return nullptr;
        // Copied out so that the lock is released before the window is made; the registry's mutex
        // is not recursive.
        proc = it->second;
    } catch (...) {
        return nullptr;
    }
    try {
        return CreateMessageWindow(proc ? proc : DefWindowProcA, nullptr);
    } catch (...) {
        return nullptr;
    }
}

bool MoveWindow(HWND w, int, int, int, int, bool) noexcept { return w != nullptr; }

// ---------------------------------------------------------------- device contexts

HDC GetDC(HWND w) noexcept {
    // Each call makes a new context, which the caller gives back through ReleaseDC with the same
    // window.
    if (!w) return nullptr;
    auto* dc = new (std::nothrow) gdi_dc;
    if (dc) dc->window = w;
    return dc;
}

namespace {
// Ends a selection on both sides: the context loses its cairo_t and bitmap, and the bitmap becomes
// free for another context, GetDIBits or DeleteObject. Does nothing when no bitmap is selected.
void deselect_bitmap(HDC dc) {
    if (dc->cr) {
        cairo_destroy(dc->cr);
        dc->cr = nullptr;
    }
    if (dc->bitmap) {
        cairo_surface_flush(dc->bitmap->surface);
        dc->bitmap->selected_in = nullptr;
        dc->bitmap = nullptr;
    }
}
}  // namespace

int ReleaseDC(HWND w, HDC dc) noexcept {
    // Accepts only a context from GetDC for this very window; memory contexts go through DeleteDC.
    if (!dc || dc->memory || dc->window != w) return 0;
    delete dc;
    return 1;
}

HDC CreateCompatibleDC(HDC) noexcept {
    auto* dc = new (std::nothrow) gdi_dc;
    if (dc) dc->memory = true;
    return dc;
}

bool DeleteDC(HDC dc) noexcept {
    if (!dc || !dc->memory) return false;
    // Needed before the delete: the bitmap would otherwise keep pointing at a freed context and
    // could never be deleted or selected elsewhere.
    deselect_bitmap(dc);
    delete dc;
    return true;
}

// The context only has to exist; the surface is RGB24 whatever dc is.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) noexcept {
    if (!dc || width < 1 || height < 1 || width > gdi_max_side || height > gdi_max_side) return nullptr;
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
    // Multiplied in 64 bits, since stride times height may not fit an int. A width of 1000 at 4
    // bytes a pixel and a height of 500 give 2,000,000 bytes.
    if (stride <= 0 || std::uint64_t(stride) * std::uint64_t(height) > gdi_max_bitmap_bytes) return nullptr;
    auto* b = new (std::nothrow) bitmap_object;
    if (!b) return nullptr;
    b->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // cairo reports failure through an error surface and not a null pointer, so the status has to
    // be asked.
    if (cairo_surface_status(b->surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(b->surface);
        delete b;
        return nullptr;
    }
    b->width = width;
    b->height = height;
    return b;
}

HBRUSH CreateSolidBrush(COLORREF c) noexcept {
    auto* b = new (std::nothrow) brush_object(gdi_object::brush);
    if (b) b->color = c & 0xFFFFFF;
    return b;
}

// Returns what was selected before, for the caller to select back later. A null return means
// refusal and leaves the context as it was. Brushes fit any context, bitmaps only a memory
// context.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) noexcept {
    if (!dc || !obj) return nullptr;
    if (brush_object* br = as_brush(obj)) {
        HBRUSH old = dc->brush;
        dc->brush = br;
        // With no brush selected yet, the system brush is returned, so the caller has something
        // valid to restore.
        return old ? old : GetSysColorBrush(COLOR_BTNFACE);
    }
    bitmap_object* b = as_bitmap(obj);
    if (!b || !dc->memory) return nullptr;
    bitmap_object* old = dc->bitmap ? dc->bitmap : placeholder_bitmap();
    if (b == placeholder_bitmap()) {
        deselect_bitmap(dc);
        return old;
    }
    // A bitmap belongs to one context at a time.
    if (b->selected_in && b->selected_in != dc) return nullptr;
    // Selecting the same bitmap again keeps the existing cairo_t and its drawing state.
    if (old == b) return b;
    // The new cairo_t is made and checked before the old selection is dropped, so a failure here
    // changes nothing.
    cairo_t* cr = cairo_create(b->surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        return nullptr;
    }
    // Smoothing is off for shapes and for text, so edges keep the exact colours drawn and no
    // blends reach the palette search in GetDIBits.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);
    deselect_bitmap(dc);
    dc->bitmap = b;
    dc->cr = cr;
    b->selected_in = dc;
    return old;
}

bool DeleteObject(HGDIOBJ obj) noexcept {
    if (!obj) return false;
    if (obj->kind == gdi_object::system_brush) return false;
    if (bitmap_object* b = as_bitmap(obj)) {
        if (b->selected_in || b == placeholder_bitmap()) return false;
        cairo_surface_destroy(b->surface);
        delete b;
        return true;
    }
    // Only a solid brush can get here: the other kinds have returned above.
    delete static_cast<brush_object*>(obj);
    return true;
}

// The caller borrows the result. It ends when the bitmap is deselected or replaced or the context
// is deleted; it is null while no bitmap is selected.
cairo_t* gdi_cairo(HDC dc) noexcept { return dc ? dc->cr : nullptr; }

int FillRect(HDC dc, const RECT* r, HBRUSH brush) noexcept {
    brush_object* b = as_brush(brush);
    if (!dc || !r || !b || !dc->cr) return 0;
    COLORREF c = brush_color(b);
    cairo_t* cr = dc->cr;
    // The rectangle is in device pixels, so the caller's matrix and clip are set aside for the
    // fill and come back with the restore.
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, RGB_RED(c) / 255.0, RGB_GREEN(c) / 255.0, RGB_BLUE(c) / 255.0);
    // The right and bottom edges are not painted: left 2 and right 5 fill columns 2, 3 and 4.
    // Subtracting as doubles avoids integer overflow for far-apart edges.
    cairo_rectangle(cr, r->left, r->top, double(r->right) - r->left, double(r->bottom) - r->top);
    cairo_fill(cr);
    cairo_restore(cr);
    return 1;
}

namespace {
// The pixel at (x, y) of a flushed RGB24 surface as a colour word.
inline COLORREF surface_pixel(const unsigned char* data, int stride, int x, int y) {
    std::uint32_t p;
    // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23: 0x00FF8000
    // is red 255, green 128, blue 0.
    std::memcpy(&p, data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4);
    return RGB(static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p));
}
}  // namespace

COLORREF GetPixel(HDC dc, int x, int y) noexcept {
    // No colour has this value, as colours use only the low 24 bits.
    if (!dc || !dc->bitmap) return 0xFFFFFFFF;
    bitmap_object* b = dc->bitmap;
    if (x < 0 || y < 0 || x >= b->width || y >= b->height) return 0xFFFFFFFF;
    cairo_surface_flush(b->surface);
    return surface_pixel(cairo_image_surface_get_data(b->surface), cairo_image_surface_get_stride(b->surface), x, y);
}

void gdi_set_font(cairo_t* cr, const LOGFONT& font) noexcept {
    if (!cr) return;
    // One byte longer than the field and zeroed, so a name that fills the whole field still ends
    // in a zero.
    char face[sizeof font.lfFaceName + 1] = {};
    std::memcpy(face, font.lfFaceName, sizeof font.lfFaceName);
    cairo_select_font_face(cr, face[0] ? face : "sans-serif",
                           font.lfItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.lfWeight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // Height 0 gives 13, -16 gives 16 and 20 gives 16: a negative height is the character size
    // itself, a positive one the whole cell.
    double size = 13;
    if (font.lfHeight < 0) size = -double(font.lfHeight);
    else if (font.lfHeight > 0) size = font.lfHeight * 0.8;  // the cell holds the internal leading too
    cairo_set_font_size(cr, size);
}

// ---------------------------------------------------------------- palettes and pixel reads

namespace {

// The fixed colours for both depths. p8 repeats the 16 of p4, then adds a 6 by 6 by 6 colour cube
// and 24 greys: 16 + 216 + 24 = 256.
struct palettes {
    RGBQUAD p4[16];
    RGBQUAD p8[256];
    palettes() {
        static const std::uint8_t standard[16][3] = {
            {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},     {128, 0, 128},
            {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},     {255, 255, 0},
            {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
        auto quad = [](int r, int g, int b) {
            return RGBQUAD{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(r), 0};
        };
        for (int i = 0; i < 16; ++i) p4[i] = p8[i] = quad(standard[i][0], standard[i][1], standard[i][2]);
        int k = 16;
        // A cube colour sits at 16 + 36r + 6g + b, in steps of 51 from 0 to 255: r = 5 with g = b
        // = 0 is index 196.
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b) p8[k++] = quad(51 * r, 51 * g, 51 * b);
        // Greys from 8 to 238 at indexes 232 to 255.
        for (int i = 0; i < 24; ++i) p8[k++] = quad(8 + 10 * i, 8 + 10 * i, 8 + 10 * i);
    }
};

const palettes& the_palettes() {
    static const palettes p;
    return p;
}

// Linear search for the smallest squared distance. On a tie the lower index wins, so pure red
// gives 9 in p8 and not its twin at 196.
int nearest_in(const RGBQUAD* pal, int n, COLORREF c) {
    int r = RGB_RED(c), g = RGB_GREEN(c), b = RGB_BLUE(c);
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < n; ++i) {
        long dr = r - pal[i].rgbRed, dg = g - pal[i].rgbGreen, db = b - pal[i].rgbBlue;
        long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
            if (d == 0) break;
        }
    }
    return best;
}

// Charts hold few colours: a small direct-mapped cache keeps the palette search
// off the per-pixel path.
class colour_mapper {
public:
    // Callers pass 24-bit colours, so the fill value never equals a real key and marks a slot as
    // empty.
    colour_mapper(const RGBQUAD* pal, int n) : pal_(pal), n_(n) { keys_.fill(0xFFFFFFFFu); }
    std::uint8_t operator()(std::uint32_t rgb) {
        // The product wraps at 32 bits and its top 12 bits pick the slot, 0 to 4095. The shift and
        // the array sizes must change together.
        std::uint32_t slot = (rgb * 2654435761u) >> 20;
        // Two colours sharing a slot evict each other, which costs a repeated search but never
        // gives a wrong index.
        if (keys_[slot] != rgb) {
            keys_[slot] = rgb;
            COLORREF c = RGB(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                             static_cast<std::uint8_t>(rgb));
            values_[slot] = static_cast<std::uint8_t>(nearest_in(pal_, n_, c));
        }
        return values_[slot];
    }

private:
    const RGBQUAD* pal_;
    int n_;
    std::array<std::uint32_t, 4096> keys_;
    std::array<std::uint8_t, 4096> values_{};
};

}  // namespace

const RGBQUAD* gdi_palette(int bits_per_pixel) noexcept {
    if (bits_per_pixel == 4) return the_palettes().p4;
    if (bits_per_pixel == 8) return the_palettes().p8;
    return nullptr;
}

int gdi_nearest_index(int bits_per_pixel, COLORREF c) noexcept {
    const RGBQUAD* pal = gdi_palette(bits_per_pixel);
    if (!pal) return -1;
    return nearest_in(pal, 1 << bits_per_pixel, c);
}

// Meant for two calls: with null bits it fills in the palette and biSizeImage, then with a buffer
// of that size it writes the pixels. Both return a line count, 0 meaning refusal. info needs room
// after its header for the full palette, 16 or 256 entries.
int GetDIBits(HDC dc, HBITMAP bitmap, GDI_UINT start, GDI_UINT lines, void* bits, BITMAPINFO* info,
              GDI_UINT usage) noexcept {
    bitmap_object* b = as_bitmap(bitmap);
    if (!dc || !b || !b->surface || !info || usage != DIB_RGB_COLORS || b->selected_in) return 0;
    BITMAPINFOHEADER& h = info->bmiHeader;
    int bpp = h.biBitCount;
    const RGBQUAD* pal = gdi_palette(bpp);
    if (h.biSize < sizeof(BITMAPINFOHEADER) || !pal || h.biCompression != BI_RGB || h.biPlanes != 1) return 0;
    // There is no scaling: the sizes must match the bitmap. A negative height asks for the top row
    // first.
    if (h.biWidth != b->width || (h.biHeight != b->height && h.biHeight != -b->height)) return 0;
    const int n = 1 << bpp;
    // Rows are padded to whole 32-bit words: 5 pixels take 8 bytes at 8 bits each and 4 bytes at 4
    // bits.
    const std::size_t stride = ((std::size_t(b->width) * std::size_t(bpp) + 31) / 32) * 4;
    const std::uint64_t size = std::uint64_t(stride) * std::uint64_t(b->height);
    if (size > 0xFFFFFFFFull) return 0;
    if (!bits) {
        h.biSizeImage = static_cast<GDI_DWORD>(size);
        std::memcpy(info->bmiColors, pal, sizeof(RGBQUAD) * std::size_t(n));
        return b->height;
    }
    if (start >= GDI_UINT(b->height)) return 0;
    // start is below the height here, so the subtraction cannot wrap. Height 100, start 90 and 50
    // lines give 10.
    GDI_UINT count = std::min<GDI_UINT>(lines, GDI_UINT(b->height) - start);
    h.biSizeImage = static_cast<GDI_DWORD>(size);
    std::memcpy(info->bmiColors, pal, sizeof(RGBQUAD) * std::size_t(n));

    cairo_surface_flush(b->surface);
    const unsigned char* data = cairo_image_surface_get_data(b->surface);
    const int src_stride = cairo_image_surface_get_stride(b->surface);
    if (!data) return 0;
    colour_mapper map(pal, n);
    const bool top_down = h.biHeight < 0;
    auto* out = static_cast<unsigned char*>(bits);
    for (GDI_UINT j = 0; j < count; ++j) {
        int y = top_down ? int(start + j) : b->height - 1 - int(start + j);
        const unsigned char* src = data + std::size_t(y) * std::size_t(src_stride);
        unsigned char* row = out + std::size_t(j) * stride;
        // Clears the padding, and the 4-bit branch relies on it because it ORs pixels into the
        // row.
        std::memset(row, 0, stride);
        if (bpp == 8) {
            for (int x = 0; x < b->width; ++x) {
                std::uint32_t p;
                std::memcpy(&p, src + std::size_t(x) * 4, 4);
                // cairo leaves the top byte of an RGB24 pixel undefined. Unmasked, one colour
                // could take several cache keys or match the empty mark.
                row[x] = map(p & 0xFFFFFF);
            }
        } else {
            for (int x = 0; x < b->width; ++x) {
                std::uint32_t p;
                std::memcpy(&p, src + std::size_t(x) * 4, 4);
                std::uint8_t v = map(p & 0xFFFFFF);
                // Two pixels share a byte, the even one in the high half: indexes 9 and 12 become
                // 0x9C.
                row[x / 2] |= (x & 1) ? v : static_cast<std::uint8_t>(v << 4);
            }
        }
    }
    return int(count);
}
