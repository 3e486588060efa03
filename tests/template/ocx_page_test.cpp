// OBJECT elements through the whole render path: the control drawn into image
// files of the page and an IMG in the OBJECT's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "template/ocx_elt_site.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/template/test_control.h"
#include "tests/tools/render_lib.h"

namespace {
namespace fs = std::filesystem;

// The registry form with braces, 38 characters long. The test of class identifiers cuts out the 36
// between the braces.
const std::string clsid = "{3F0C93E4-2A5B-4E71-9C1D-7B6A58E0D2F1}";

// Width and height of a PNG file from its header.
std::pair<int, int> png_size(const std::string& bytes) {
    // PNG numbers have their high byte first. Going through an unsigned byte keeps values from 128
    // up from turning negative and spoiling the other bytes.
    auto be = [&](std::size_t at) {
        return int((std::uint8_t(bytes[at]) << 24) | (std::uint8_t(bytes[at + 1]) << 16) |
                   (std::uint8_t(bytes[at + 2]) << 8) | std::uint8_t(bytes[at + 3]));
    };
    // The signature takes 8 bytes and the length and type of the first chunk 8 more, which puts
    // the width at 16 and the height at 20. A file too short for both gives -1 twice, a size that
    // no test expects.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {-1, -1};
    return {be(16), be(20)};
}

// Renders template bodies in a folder of the test's own. The control's counters and its class
// registration belong to the whole process, so both are set up anew for each test and the
// registration is taken back after it.
class ObjectPages : public ::testing::Test {
protected:
    void SetUp() override {
        test_control_state::reset();
        register_test_control();
    }
    void TearDown() override {
        com_unregister_class(CLSID_TestControl);
    }
    // The body of the page written for a template body.
    std::string render(const std::string& body) {
        {
            // The inner block closes the stream, so the template is completely on disk before the
            // renderer opens it.
            std::ofstream t(dir_ + "/t.html", std::ios::binary);
            t << "<HTML>\n<BODY>\n" << body << "\n</BODY>\n</HTML>\n";
        }
        render_request req;
        req.template_path = dir_ + "/t.html";
        req.output_folder = dir_;
        req.base_name = "REP";
        req.extension = ".html";
        req.run_time = 1000;
        result_ = render_template(req);
        EXPECT_EQ(result_.status, render_written);
        std::string page = read_whole_file(dir_ + "/REP.html");
        // The page comes out with CRLF line ends although the template was written with LF. The
        // searched marker is 8 characters long, which is the offset added below.
        std::size_t from = page.find("<BODY>\r\n"), to = page.find("</BODY>");
        // Without the markers the whole page is returned, so a failed comparison shows what was
        // written instead.
        if (from == std::string::npos || to == std::string::npos) return page;
        std::string body = page.substr(from + 8, to - from - 8), lf;
        // Carriage returns are dropped so that expected bodies can be written with plain "\n".
        for (char ch : body)
            if (ch != '\r') lf += ch;
        return lf;
    }
    // Builds an OBJECT with the directive as a comment inside it, before a PARAM child. With an
    // empty directive there is no comment at all, which is a different case from an ELT without
    // properties.
    std::string object(const std::string& attrs, const std::string& directive = "") {
        return "<OBJECT " + attrs + ">" + (directive.empty() ? "" : "<!--$QV ELT " + directive + "-->") +
               "<PARAM NAME=x VALUE=1></OBJECT>";
    }
    temp_folder tmp_;
    // Initialised from tmp_, so it must stay declared after it: members are built in the order of
    // their declaration.
    const std::string dir_ = tmp_.path();
    render_result result_;
};

TEST_F(ObjectPages, ObjectBecomesAnImage) {
    test_control_state::get().fills = {{{0, 0, 10, 10}, RGB(255, 0, 0)}};
    std::string body = render(object("ID=c CLASSID=\"CLSID:" + clsid + "\" WIDTH=300 HEIGHT=200 BORDER=1"));
    // The attributes of the OBJECT pass to the IMG in their order, except CLASSID, and SRC and ALT
    // follow them. The PARAM inside the element leaves no trace.
    EXPECT_EQ(body, "<IMG ID=c WIDTH=300 HEIGHT=200 BORDER=1 SRC=\"REP_1.png\" ALT=\"dynamic image\">");
    EXPECT_EQ(result_.produced_files, (std::vector<std::string>{"REP_1.png"}));
    EXPECT_EQ(png_size(read_whole_file(dir_ + "/REP_1.png")), std::make_pair(300, 200));
    EXPECT_EQ(test_control_state::get().created, 1);
    // One image takes two draws of the control.
    EXPECT_EQ(test_control_state::get().draws, 2);
    EXPECT_EQ(test_control_state::get().live, 0);  // released with the processed template
}

TEST_F(ObjectPages, RepeatMakesOneImagePerCopyWithOneControl) {
    // IDX() counts the copies from 0 while the file numbers start at 1, so c0 goes with REP_1.png.
    // No size is given, so each image gets the default of 800 by 600.
    std::string body = render(object("CLASSID=\"CLSID:" + clsid + "\"", "REPEAT=3 ATTR.ID='c'+IDX()"));
    EXPECT_EQ(body,
              "<IMG ID=c0 WIDTH=800 HEIGHT=600 SRC=\"REP_1.png\" ALT=\"dynamic image\">\n"
              "<IMG ID=c1 WIDTH=800 HEIGHT=600 SRC=\"REP_2.png\" ALT=\"dynamic image\">\n"
              "<IMG ID=c2 WIDTH=800 HEIGHT=600 SRC=\"REP_3.png\" ALT=\"dynamic image\">\n");
    EXPECT_EQ(result_.produced_files, (std::vector<std::string>{"REP_1.png", "REP_2.png", "REP_3.png"}));
    for (const char* f : {"/REP_1.png", "/REP_2.png", "/REP_3.png"})
        EXPECT_EQ(png_size(read_whole_file(dir_ + f)), std::make_pair(800, 600)) << f;
    // The copies share one control, created and activated once, and it is drawn twice for each of
    // the three images: 6 draws.
    EXPECT_EQ(test_control_state::get().created, 1);
    EXPECT_EQ(test_control_state::get().activations, 1);
    EXPECT_EQ(test_control_state::get().draws, 6);
}

// Objects without end: the run stops at its time limit, and neither the page
// nor any image it drew stays behind.
TEST_F(ObjectPages, ARunPastItsTimeLeavesNoImages) {
    // The template is written here and not through render(), which expects every run to succeed.
    ASSERT_TRUE(write_whole_file(dir_ + "/t.html", "<HTML><BODY>" +
                                                      object("CLASSID=\"CLSID:" + clsid + "\" WIDTH=8 HEIGHT=8",
                                                             "REPEAT=2147483647") +
                                                      "</BODY></HTML>"));
    setenv("PAGEWELL_RUN_TIME_LIMIT", "0.05", 1);
    render_request req;
    req.template_path = dir_ + "/t.html";
    req.output_folder = dir_;
    req.base_name = "REP";
    req.extension = ".html";
    render_result r = render_template(req);
    // The environment belongs to the process, so the limit is lifted right after the run, before a
    // check could end the test and leave it to later ones.
    unsetenv("PAGEWELL_RUN_TIME_LIMIT");
    EXPECT_EQ(r.status, render_writing_failed);
    EXPECT_NE(r.failure.find("past the run time limit of 0.05 s"), std::string::npos) << r.failure;
    // Shows that drawing had begun, so the empty folder below means that files were removed and
    // not that none was ever made.
    EXPECT_GT(test_control_state::get().draws, 0);
    EXPECT_TRUE(r.produced_files.empty());
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "t.html");
}

TEST_F(ObjectPages, SizesFromStylesAndProperties) {
    const std::string id = "CLASSID=\"CLSID:" + clsid + "\"";
    // Ten centimetres are 10 / 2.54 * 96 = 377.95 pixels, cut to 377. Height and width may come
    // from different places, as with the style's 120PX beside WIDTH=50. Percentages, em and text
    // that is no number fall back to the default, 800 or 600.
    const struct {
        std::string attrs, directive;
        int width, height;
    } cases[] = {
        {id + " STYLE=\"width:10cm\"", "", 377, 600},  // 10 cm at 96 pixels an inch
        {id + " STYLE=\"HEIGHT: 120PX\" WIDTH=50", "", 50, 120},
        {id + " WIDTH=\"50%\" HEIGHT=2em", "", 800, 600},
        {id, "STYLE.WIDTH=300", 300, 600},
        {id + " WIDTH=40", "STYLE.width=300", 40, 600},  // property names are exact
        {id, "ATTR.WIDTH=64 ATTR.HEIGHT='32px'", 64, 32},
        {id + " WIDTH=abc", "", 800, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs + " / " + c.directive);
        std::string body = render(object(c.attrs, c.directive));
        // The blank after the number belongs to the search: without it, 40 would also be found in
        // 400.
        EXPECT_NE(body.find("WIDTH=" + std::to_string(c.width) + " "), std::string::npos) << body;
        EXPECT_NE(body.find("HEIGHT=" + std::to_string(c.height) + " "), std::string::npos) << body;
        // Numbering starts again with each run, so every case writes and checks the same
        // REP_1.png.
        EXPECT_EQ(png_size(read_whole_file(dir_ + "/REP_1.png")), std::make_pair(c.width, c.height));
    }
}

TEST_F(ObjectPages, ImageTypeAndDepth) {
    const std::string id = "CLASSID=\"CLSID:" + clsid + "\" WIDTH=10 HEIGHT=4";
    std::string body = render(object(id, "IMAGE_TYPE=1 BPP=4"));
    EXPECT_NE(body.find("SRC=\"REP_1.bmp\""), std::string::npos);
    std::string bmp = read_whole_file(dir_ + "/REP_1.bmp");
    // At 4 bits the headers and 16 colours take 14 + 40 + 64 = 118 bytes. Ten pixels fill 5 bytes,
    // padded to 8, in 4 rows.
    ASSERT_EQ(bmp.size(), 118u + 8u * 4u);
    // Byte 28 of a BMP file is the low byte of its bits per pixel.
    EXPECT_EQ(bmp[28], 4);

    body = render(object(id, "IMAGE_TYPE=1 BPP=24"));
    bmp = read_whole_file(dir_ + "/REP_1.bmp");
    // A depth of 24 comes out as 8 here: 14 + 40 + 1024 = 1078 bytes before the pixels, then rows
    // of 10 bytes padded to 12. The printer itself refuses 24, so the depth is settled before it
    // is called.
    ASSERT_EQ(bmp.size(), 1078u + 12u * 4u);
    EXPECT_EQ(bmp[28], 8);

    // An image type that does not render: the page says why, and the file
    // made for it goes again, its name with it.
    body = render(object(id, "IMAGE_TYPE=2"));
    EXPECT_EQ(body, "{#ERROR:PRINT_OBJECT}");
    EXPECT_TRUE(result_.produced_files.empty());
    // The extension for type 2 is .png, so this is the name the file would have had.
    EXPECT_FALSE(fs::exists(dir_ + "/REP_1.png"));
}

// An image that is not drawn leaves no empty file behind, nor a name that
// the page's deliveries would look for; the next image keeps its number.
TEST_F(ObjectPages, FailedRenderLeavesNoFileAndNoName) {
    const std::string id = "CLASSID=\"CLSID:" + clsid + "\"";
    // Zero, a negative size, one pixel over the largest side of 16384 and a number far beyond any
    // pixel count are all refused.
    for (const char* directive : {"STYLE.WIDTH=0", "STYLE.HEIGHT=-3", "STYLE.WIDTH=16385", "STYLE.WIDTH='1e30px'"}) {
        SCOPED_TRACE(directive);
        // The counter runs on across renders, so it is cleared to make the zero below speak for
        // this case alone.
        test_control_state::get().draws = 0;
        std::string body = render("<P>a</P>" + object(id, directive) + "<P>b</P>");
        // The error text takes the place of the OBJECT, and what stands around it is written as
        // usual.
        EXPECT_EQ(body, "<P>a</P>{#ERROR:PRINT_OBJECT}<P>b</P>\n");
        EXPECT_TRUE(result_.produced_files.empty());
        EXPECT_FALSE(fs::exists(dir_ + "/REP_1.png"));
        EXPECT_EQ(test_control_state::get().draws, 0);
    }
    // The first object uses up number 1 although its file is gone, so the second becomes
    // REP_2.png.
    std::string body = render(object(id, "STYLE.WIDTH=0") + object(id + " WIDTH=10 HEIGHT=4"));
    EXPECT_NE(body.find("{#ERROR:PRINT_OBJECT}<IMG"), std::string::npos) << body;
    EXPECT_NE(body.find("SRC=\"REP_2.png\""), std::string::npos) << body;
    EXPECT_EQ(result_.produced_files, (std::vector<std::string>{"REP_2.png"}));
    EXPECT_FALSE(fs::exists(dir_ + "/REP_1.png"));
    // An image file that cannot be made.
    fs::create_directory(dir_ + "/REP_1.png");
    // A folder already has the image's name, so the file cannot be opened. This gives an error of
    // its own that names the file, unlike a failed drawing.
    EXPECT_EQ(render(object(id)), "{#ERROR:CREATE_FILE:REP_1.png}");
    EXPECT_TRUE(result_.produced_files.empty());
    fs::remove(dir_ + "/REP_1.png");
}

TEST_F(ObjectPages, ClassIdentifiers) {
    // The property ATTR.CLASSID takes the place of the attribute in both directions: it makes a
    // bad attribute work, and a number in it spoils a good one.
    const struct {
        std::string attrs, directive;
        bool made;
    } cases[] = {
        {"CLASSID=\"CLSID:" + clsid.substr(1, 36) + "\"", "", true},  // braces added
        {"CLASSID=\"CLSID:" + clsid + "\"", "", true},
        {"CLASSID=\"clsid:" + clsid + "\"", "", false},  // the prefix is exact
        {"CLASSID=\"CLSID:{00000000-0000-0000-0000-000000000001}\"", "", false},  // not a control of ours
        {"CLASSID=\"CLSID:{9666E027-3B6A-4283-AC50-F35E281574B3}\"", "", false},  // a server, not a control
        {"CLASSID=\"CLSID:{3F0C93E4-2A5B-4E71-9C1D}\"", "", false},
        {"CLASSID=\"" + clsid + "\"", "", false},
        {"", "", false},
        {"CLASSID=bad", "ATTR.CLASSID='CLSID:" + clsid + "'", true},
        {"CLASSID=\"CLSID:" + clsid + "\"", "ATTR.CLASSID=5", false},  // not text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs + " / " + c.directive);
        std::string body = render(object(c.attrs, c.directive));
        if (c.made) {
            // Searching backwards from position 0 can match at the very start alone, so this
            // checks that the body begins with the IMG.
            EXPECT_EQ(body.rfind("<IMG ", 0), 0u) << body;
            EXPECT_EQ(body.find("CLASSID"), std::string::npos);
        } else {
            EXPECT_EQ(body, "{#ERROR:BAD_CLASSID}");
            EXPECT_TRUE(result_.produced_files.empty());
        }
    }
    // Whatever the cases created has been released, whether or not an image came of it.
    EXPECT_EQ(test_control_state::get().live, 0);
}

}  // namespace

namespace {

TEST(OcxValues, ListItemAndColour) {
    anyval a = anyval_make_string("a"), b = anyval_make_int(7);
    anyval v;
    anyval_set_vector(v, 2);
    (*v->get_vector())[0] = a;
    (*v->get_vector())[1] = b;
    // Index 3 in a list of two is 3 mod 2 = 1, the second item, and 4 gives the first. The
    // pointers are compared, so the item itself is handed out and not a copy.
    EXPECT_EQ(list_item(v, 3).get(), b.get());  // by index modulo the length
    EXPECT_EQ(list_item(v, 4).get(), a.get());
    EXPECT_EQ(list_item(b, 9).get(), b.get());  // any other value serves every index
    EXPECT_FALSE(list_item(anyval(), 0));
    // A list of length 0 has no index to wrap to, so the answer is an empty value.
    anyval empty;
    anyval_set_vector(empty, 0);
    EXPECT_FALSE(list_item(empty, 0));

    // A COLORREF holds red in its lowest byte, so "#102030" becomes 0x302010 and red 0x0000FF. A
    // number is taken as a COLORREF already, with no bytes swapped.
    const struct {
        anyval value;
        bool ok;
        COLORREF color;
    } cases[] = {
        {anyval_make_string("#102030"), true, 0x302010}, {anyval_make_string("red"), true, 0x0000FF},
        {anyval_make_int(0x123456), true, 0x123456},     {anyval_make_string("nonsense"), false, 0},
        {anyval(), false, 0},
    };
    for (const auto& c : cases) {
        COLORREF out = 0xABCDEF;
        EXPECT_EQ(color_from_value(c.value, &out), c.ok);
        EXPECT_EQ(out, c.ok ? c.color : 0xABCDEFu);  // written only on success
    }
}

}  // namespace
