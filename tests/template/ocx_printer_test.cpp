// The off-screen printer and its image files: BMP bytes, PNG decoded back,
// refused types, depths and sizes, the site's interfaces, libpng errors.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "template/ocx_printer.h"
#include "template/png_coder.h"
#include "tests/template/test_control.h"

namespace {

// The 8-bit palette written out from its description: 16 standard colours,
// the 6x6x6 cube (blue fastest), 24 greys from 8 in steps of 10.
std::vector<std::uint8_t> expected_table(int bpp) {
    // Listed as red, green, blue. The position in this list is the palette index that the tests
    // expect in the pixels, such as 9 for bright red and 7 for light grey.
    static const int standard[16][3] = {{0, 0, 0},     {128, 0, 0},   {0, 128, 0},     {128, 128, 0},
                                        {0, 0, 128},   {128, 0, 128}, {0, 128, 128},   {192, 192, 192},
                                        {128, 128, 128}, {255, 0, 0}, {0, 255, 0},     {255, 255, 0},
                                        {0, 0, 255},   {255, 0, 255}, {0, 255, 255},   {255, 255, 255}};
    std::vector<std::uint8_t> t;
    // Entries are stored in the order of a BMP colour table: blue, green, red and a zero byte.
    auto add = [&](int r, int g, int b) {
        t.push_back(std::uint8_t(b));
        t.push_back(std::uint8_t(g));
        t.push_back(std::uint8_t(r));
        t.push_back(0);
    };
    for (auto& c : standard) add(c[0], c[1], c[2]);
    // At 4 bits the table ends after the 16 standard colours, 64 bytes. At 8 bits the 216 cube
    // colours and 24 greys bring it to 256 entries, 1024 bytes.
    if (bpp == 8) {
        // With blue fastest, the cube colour at steps r, g and b has the index 16 + 36r + 6g + b.
        // Steps of 51 reach 255 at the sixth.
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b) add(r * 51, g * 51, b * 51);
        for (int i = 0; i < 24; ++i) add(8 + 10 * i, 8 + 10 * i, 8 + 10 * i);
    }
    return t;
}

// Appends the low bytes of v, lowest first, as BMP headers store their numbers: 40 in 4 bytes
// becomes 28 00 00 00 in hexadecimal.
void le(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(char(v >> (8 * i)));
}

class Printer : public ::testing::Test {
protected:
    void SetUp() override {
        test_control_state::reset();
        register_test_control();
    }
    void TearDown() override {
        com_unregister_class(CLSID_TestControl);
        // The button face colour is a setting of the whole process. It goes back to the grey that
        // the other tests expect as index 7.
        gdi_set_button_face_color(0xC0C0C0);
    }
    // A printer with the test control attached and sized.
    void attach(ocx_printer& p, int w, int h) {
        com_ptr<IUnknown> c;
        // A failed assertion here leaves this helper and not the test that called it.
        ASSERT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, c.put_void()), S_OK);
        ASSERT_TRUE(p.attach(c.get()));
        p.resize(w, h);
    }
};

// Red on the left 41 pixels of 100 x 50, the rest button face (index 7).
constexpr COLORREF red = RGB(255, 0, 0);

TEST_F(Printer, BmpFilesByteExact) {
    for (int bpp : {8, 4}) {
        SCOPED_TRACE(bpp);
        // The counters start afresh for each depth, so the two draws expected below belong to one
        // render.
        test_control_state::reset();
        test_control_state::get().fills = {{{0, 0, 41, 50}, red}};
        ocx_printer p;
        attach(p, 100, 50);
        std::ostringstream out;
        ASSERT_TRUE(p.render(image_type_bmp, bpp, out));
        EXPECT_EQ(test_control_state::get().draws, 2);  // before and after the background fill

        // BMP rows are padded to a multiple of 4 bytes. 100 pixels are 100 bytes at 8 bits,
        // already a multiple, and 50 bytes at 4 bits, padded to 52.
        const std::uint32_t n = 1u << bpp, stride = bpp == 8 ? 100 : 52, size = stride * 50;
        std::string want = "BM";
        // The expected file is built field by field: the 14-byte file header with total size and
        // pixel offset, then the 40-byte info header, the colour table and the rows.
        le(want, 14 + 40 + 4 * n + size, 4);
        le(want, 0, 4);
        le(want, 14 + 40 + 4 * n, 4);
        le(want, 40, 4);
        le(want, 100, 4);
        // A negative height means that the rows run from top to bottom, so the first row in the
        // file is the top of the picture.
        le(want, std::uint32_t(-50), 4);
        le(want, 1, 2);
        le(want, std::uint32_t(bpp), 2);
        le(want, 0, 4);
        le(want, size, 4);
        want.append(16, '\0');  // resolutions and colour counts
        std::vector<std::uint8_t> table = expected_table(bpp);
        want.append(table.begin(), table.end());
        std::string row(stride, '\0');
        if (bpp == 8) {
            for (int x = 0; x < 100; ++x) row[x] = char(x < 41 ? 9 : 7);
        } else {
            // Two pixels share a byte, the left one in the high half. Twenty bytes of 0x99 cover
            // the red pixels 0 to 39, and the last two of the 52 bytes stay zero as padding.
            for (int x = 0; x < 20; ++x) row[x] = char(0x99);
            row[20] = char(0x97);  // pixel 40 red in the high half, 41 face in the low
            for (int x = 21; x < 50; ++x) row[x] = char(0x77);
        }
        for (int y = 0; y < 50; ++y) want += row;
        EXPECT_EQ(want.size(), bpp == 8 ? 1078u + 5000u : 118u + 2600u);
        // Compared as a truth value, which keeps thousands of binary bytes out of a failure
        // message. The size check before it tells a wrong length from wrong contents.
        EXPECT_TRUE(out.str() == want);
    }
}

// What a PNG file holds once read back, gathered so that the test can check header, palette,
// pixels and chunk order separately. Runs of the same chunk type are kept as one name.
struct decoded_png {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    std::vector<png_color> palette;
    std::vector<std::vector<std::uint8_t>> rows;  // one index a byte
    std::vector<std::string> chunks;
};

struct read_cursor {
    const std::string* data;
    std::size_t pos;
};

bool decode_png(const std::string& bytes, decoded_png& d) {
    // First walks the chunks by hand, from just after the 8-byte signature. A chunk is 4 bytes of
    // length, 4 of type, the data and 4 of checksum, hence the step of 12 plus the length.
    for (std::size_t pos = 8; pos + 8 <= bytes.size();) {
        std::uint32_t len = (std::uint8_t(bytes[pos]) << 24) | (std::uint8_t(bytes[pos + 1]) << 16) |
                            (std::uint8_t(bytes[pos + 2]) << 8) | std::uint8_t(bytes[pos + 3]);
        std::string type = bytes.substr(pos + 4, 4);
        // Pixel data may be split over several IDAT chunks. Keeping one name for a run makes the
        // expected list independent of that.
        if (d.chunks.empty() || d.chunks.back() != type) d.chunks.push_back(type);
        pos += 12 + len;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    read_cursor cur{&bytes, 0};
    // No error function was given to libpng, so it reports an error by jumping back here, where
    // the reader is freed and the answer is false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &cur, [](png_structp p, png_bytep out, png_size_t n) {
        auto* c = static_cast<read_cursor*>(png_get_io_ptr(p));
        // png_error does not return, so the copy below never runs past the end of the data.
        if (c->pos + n > c->data->size()) png_error(p, "short");
        std::memcpy(out, c->data->data() + c->pos, n);
        c->pos += n;
    });
    png_read_info(png, info);
    png_get_IHDR(png, info, &d.width, &d.height, &d.bit_depth, &d.color_type, &d.interlace, nullptr, nullptr);
    png_colorp pal = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &pal, &count);
    // The palette belongs to the info structure, which is destroyed at the end, so it is copied.
    d.palette.assign(pal, pal + count);
    // Spreads packed 4-bit pixels to one byte each, which is why a row buffer of width bytes is
    // enough at both depths. The update of the info must follow this setting and come before the
    // first row.
    png_set_packing(png);
    png_read_update_info(png, info);
    d.rows.assign(d.height, std::vector<std::uint8_t>(d.width));
    for (auto& r : d.rows) png_read_row(png, r.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

TEST_F(Printer, PngDecodesToTheSamePixels) {
    for (int bpp : {4, 8}) {
        SCOPED_TRACE(bpp);
        test_control_state::reset();
        // A red block and a colour that is not in the palette: (160, 40, 10)
        // maps to dark red at 4 bits and to the cube's (153, 51, 0) at 8.
        test_control_state::get().fills = {{{0, 0, 41, 50}, red}, {{60, 10, 70, 20}, RGB(160, 40, 10)}};
        ocx_printer p;
        attach(p, 100, 50);
        std::ostringstream out;
        ASSERT_TRUE(p.render(0, bpp, out));  // 0 means PNG
        decoded_png d;
        ASSERT_TRUE(decode_png(out.str(), d));
        EXPECT_EQ(d.width, 100u);
        EXPECT_EQ(d.height, 50u);
        EXPECT_EQ(d.bit_depth, bpp);
        EXPECT_EQ(d.color_type, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
        // No other chunk is written, such as one for gamma or time, so the file depends on the
        // picture alone.
        EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
        std::vector<std::uint8_t> table = expected_table(bpp);
        ASSERT_EQ(d.palette.size(), std::size_t(1) << bpp);
        for (std::size_t i = 0; i < d.palette.size(); ++i) {
            // The expected table has blue first in each group of four bytes, so red is at offset 2
            // and blue at 0.
            EXPECT_EQ(d.palette[i].red, table[4 * i + 2]);
            EXPECT_EQ(d.palette[i].green, table[4 * i + 1]);
            EXPECT_EQ(d.palette[i].blue, table[4 * i]);
        }
        // At 8 bits (153, 51, 0) is step 3 of red, 1 of green and 0 of blue: 16 + 108 + 6 = 130.
        // At 4 bits dark red is entry 1.
        const int odd = bpp == 4 ? 1 : 16 + 36 * 3 + 6 * 1 + 0;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 100; ++x) {
                int want = x < 41 ? 9 : (x >= 60 && x < 70 && y >= 10 && y < 20) ? odd : 7;
                ASSERT_EQ(d.rows[y][x], want) << x << "," << y;
            }
    }
}

TEST_F(Printer, RefusedBeforeDrawing) {
    ocx_printer p;
    attach(p, 10, 10);
    // Type, depth, size: each refused with nothing drawn or written.
    const struct {
        // The first three cases are bad types or depths, the next five bad sides and the last a
        // bad area: 9000 is allowed for a side, but 9000 by 9000 is 81 million pixels.
        int type, bpp, w, h;
    } cases[] = {{2, 8, 10, 10},    {1, 24, 10, 10},  {3, 1, 10, 10},     {3, 8, 0, 10},
                 {3, 8, 10, 0},     {1, 8, -5, 10},   {3, 8, 16385, 1},   {3, 8, 1, 16385},
                 {3, 8, 9000, 9000}};  // the last within each side, over the pixel-memory limit
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.bpp << " " << c.w << "x" << c.h);
        // One printer and control serve all the cases, so the counter is cleared to let the zero
        // below stand for this case alone.
        test_control_state::get().draws = 0;
        p.resize(c.w, c.h);
        std::ostringstream out;
        EXPECT_FALSE(p.render(c.type, c.bpp, out));
        EXPECT_TRUE(out.str().empty());
        EXPECT_EQ(test_control_state::get().draws, 0);
    }
    // The refusals above have not spoiled the printer: after a resize to an allowed size it draws
    // again. 16384 passes and 16385 does not, which fixes the limit exactly.
    p.resize(16384, 1);  // the largest side renders
    std::ostringstream out;
    EXPECT_TRUE(p.render(image_type_bmp, 4, out));
}

TEST_F(Printer, NothingPaintedLeavesTheButtonFace) {
    ocx_printer p;
    attach(p, 3, 2);
    // Changed after the control is attached, and the picture still shows it, so the colour is
    // looked up when rendering.
    gdi_set_button_face_color(RGB(0, 0, 255));  // a setting: blue, index 12
    std::ostringstream out;
    ASSERT_TRUE(p.render(image_type_bmp, 4, out));
    std::string s = out.str();
    ASSERT_EQ(s.size(), 118u + 8u);
    // Three pixels of index 12 are the half bytes C, C and C, with the fourth half left zero, then
    // two bytes of padding, for two rows. The length is passed because the literal contains zero
    // bytes.
    EXPECT_EQ(s.substr(118), std::string("\xCC\xC0\0\0\xCC\xC0\0\0", 8));
}

TEST_F(Printer, ActivatesInPlaceAndDeactivates) {
    {
        ocx_printer p;
        attach(p, 30, 20);
        auto& s = test_control_state::get();
        EXPECT_TRUE(s.had_site);
        EXPECT_EQ(s.activations, 1);
        EXPECT_EQ(s.parent, p.window);
        // The helper resizes once after attaching, and that one call brings the control its
        // rectangle of 30 by 20.
        EXPECT_EQ(s.object_rects, 1);
        EXPECT_EQ(s.last_rect.right, 30);
        EXPECT_EQ(s.last_rect.bottom, 20);
        p.detach();
        // Detaching deactivates the control and clears both pointers, which leaves the printer
        // ready for another attach.
        EXPECT_EQ(s.deactivations, 1);
        EXPECT_EQ(p.object, nullptr);
        EXPECT_EQ(p.site, nullptr);
        // A second attach makes a new site and activates again.
        attach(p, 5, 5);
        EXPECT_EQ(s.activations, 2);
    }
    // The printer went out of scope while still attached, so its destructor has to let go of the
    // second control as well.
    EXPECT_EQ(test_control_state::get().live, 0);
    EXPECT_FALSE(ocx_printer().attach(nullptr));
}

TEST(PrinterSite, InterfacesOfOneObject) {
    ocx_printer p;
    // The test holds the first reference itself and must release it, as the site is not attached
    // through the printer here.
    auto* site = new ocx_printer_site(&p);
    IOleClientSite* client = site;
    IOleInPlaceSite* in_place = site;
    void* q = nullptr;
    // Asking for IUnknown must give the same pointer from whichever interface the question comes,
    // since COM compares objects by it. The site answers with its client site part.
    for (const IID* iid : {&IID_IUnknown, &IID_IOleClientSite}) {
        ASSERT_EQ(in_place->QueryInterface(*iid, &q), S_OK);
        EXPECT_EQ(q, static_cast<void*>(client));
        // A successful query adds a reference. Giving it back keeps the count at 1 for the checks
        // at the end.
        client->Release();
    }
    for (const IID* iid : {&IID_IOleWindow, &IID_IOleInPlaceSite}) {
        ASSERT_EQ(client->QueryInterface(*iid, &q), S_OK);
        EXPECT_EQ(q, static_cast<void*>(in_place));
        in_place->Release();
    }
    EXPECT_EQ(client->QueryInterface(IID_IOleObject, &q), E_NOINTERFACE);
    EXPECT_EQ(q, nullptr);

    HWND w = nullptr;
    EXPECT_EQ(in_place->GetWindow(&w), S_OK);
    EXPECT_EQ(w, p.window);
    // The pointers start out as non-null junk, so the null checks below prove that the call writes
    // them.
    IOleInPlaceFrame* frame = reinterpret_cast<IOleInPlaceFrame*>(1);
    IOleInPlaceUIWindow* doc = reinterpret_cast<IOleInPlaceUIWindow*>(1);
    RECT pos{}, clip{};
    OLEINPLACEFRAMEINFO info{};
    // Position and clipping rectangle are both taken from the printer's own rectangle, set here
    // directly without a resize.
    p.rect = RECT{0, 0, 7, 9};
    EXPECT_EQ(in_place->GetWindowContext(&frame, &doc, &pos, &clip, &info), S_OK);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(pos.right, 7);
    EXPECT_EQ(clip.bottom, 9);
    EXPECT_EQ(info.hwndFrame, p.window);
    EXPECT_EQ(info.fMDIApp, 0);
    EXPECT_EQ(info.cAccelEntries, 0u);
    EXPECT_EQ(client->SaveObject(), E_NOTIMPL);
    EXPECT_EQ(in_place->CanInPlaceActivate(), S_OK);
    EXPECT_EQ(in_place->OnUIActivate(), E_NOTIMPL);
    // Both interfaces share one count: a reference added through one is released through the
    // other. The last release ends the object, so neither pointer may be used after it.
    EXPECT_EQ(client->AddRef(), 2u);
    EXPECT_EQ(in_place->Release(), 1u);
    EXPECT_EQ(client->Release(), 0u);
}

TEST(ImageTypes, DefaultAndExtension) {
    // Zero stands for the default, 3, which is PNG. Type 2 passes unchanged although it does not
    // render; the printer is what refuses it.
    EXPECT_EQ(image_type_or_default(0), 3);
    EXPECT_EQ(image_type_or_default(1), 1);
    EXPECT_EQ(image_type_or_default(2), 2);
    EXPECT_STREQ(image_extension(1), ".bmp");
    for (int t : {0, 2, 3, 24, -1}) EXPECT_STREQ(image_extension(t), ".png");
}

// A coder that keeps what libpng told it.
class recording_coder : public png_stream_writer {
public:
    using png_stream_writer::png_stream_writer;
    void error(const char* message) override {
        errors.push_back(message);
        // The base class must still be called after the message is kept, as it is what carries the
        // error out to the caller.
        png_stream_writer::error(message);
    }
    std::vector<std::string> errors;
};

TEST(PngCoder, LibraryErrorsLeaveAsMessages) {
    std::ostringstream out;
    recording_coder c(out);
    ASSERT_TRUE(c.init());
    const char* caught = nullptr;
    // The error leaves the coder as a thrown const char*, so the handler must catch that type and
    // not std::exception. Both calls are inside because either may be the one that meets the bad
    // header.
    try {
        c.set_header(0, 10, 3, PNG_COLOR_TYPE_PALETTE, false);  // no width, no such depth
        c.write_info();
    } catch (const char* message) {
        caught = message;
    }
    ASSERT_NE(caught, nullptr);
    // The error is reported once, and its text is the same as the one caught.
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], caught);

    // Through the writer: false, the stream keeps what came before the error.
    RGBQUAD table[16] = {};
    // The two calls below differ in the depth alone, 3 and then 4, so the refusal of the first is
    // due to it.
    std::uint8_t row[8] = {};
    std::ostringstream bad;
    EXPECT_FALSE(write_png_image(bad, 4, 1, 3, table, row, 8));
    std::ostringstream good;
    EXPECT_TRUE(write_png_image(good, 4, 1, 4, table, row, 8));
    EXPECT_EQ(good.str().substr(1, 3), "PNG");
}

}  // namespace

namespace {

// A control that refuses its client site.
class refusing_control final : public com_object<IOleObject> {
public:
    // The object does offer IOleObject, so an attach gets as far as setting the site and fails
    // there.
    HRESULT SetClientSite(IOleClientSite*) override { return E_FAIL; }
    HRESULT GetClientSite(IOleClientSite** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT DoVerb(LONG, const MSG*, IOleClientSite*, LONG, HWND, const RECT*) override { return E_NOTIMPL; }
};

// Anything that is not a control.
class not_a_control final : public com_object<IOleWindow> {
public:
    HRESULT GetWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
};

TEST(PrinterAttach, RefusedByObjectsThatAreNoControls) {
    ocx_printer p;
    auto* refusing = new refusing_control;
    EXPECT_FALSE(p.attach(refusing->unknown()));
    // A refused site does not make attach let go of the object, so a caller has to detach, or
    // attach anew, to free it.
    EXPECT_NE(p.object, nullptr);  // held until the next detach
    p.detach();
    EXPECT_EQ(p.object, nullptr);
    // The test's own reference is the last one, which shows that the detach gave back what the
    // printer had taken.
    EXPECT_EQ(refusing->Release(), 0u);
    auto* other = new not_a_control;
    // This object has no IOleObject to offer, so the attach fails a step earlier and the printer
    // never holds it. No detach is needed before the final release.
    EXPECT_FALSE(p.attach(other->unknown()));
    EXPECT_EQ(p.object, nullptr);
    EXPECT_EQ(other->Release(), 0u);
}

}  // namespace
