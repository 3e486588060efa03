// Whole templates with trend charts through the renderer, against the
// stand-in's plant fixture: the OBJECT becomes an IMG of its image file, and
// the chart's pixels show background, grid and each pen where its values lie.
#include <cstring>
#include <fstream>
#include <sstream>

#include "monitor/api/qv_trend.h"
#include "runtime/knv_data_source.h"
#include "tests/support/files.h"
#include "tests/support/plant_fixture.h"
#include "tests/tools/render_lib.h"

namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// An 8-bit top-down BMP as the renderer writes it; pixels as 0xRRGGBB.
struct bmp8 {
    explicit bmp8(const std::string& path) : data(read_whole_file(path)) {
        ok = data.size() > 1078 && data[0] == 'B' && data[1] == 'M' && le32(data, 28) == 8;
        if (!ok) return;
        width = static_cast<int>(le32(data, 18));
        height = -static_cast<std::int32_t>(le32(data, 22));
        stride = (width + 3) / 4 * 4;
        ok = height > 0 && data.size() >= 1078 + std::size_t(stride) * height;
    }
    std::uint32_t rgb(int x, int y) const {
        auto index = std::uint8_t(data[1078 + std::size_t(y) * stride + x]);
        std::size_t p = 54 + 4 * std::size_t(index);
        return std::uint32_t(std::uint8_t(data[p + 2])) << 16 | std::uint32_t(std::uint8_t(data[p + 1])) << 8 |
               std::uint8_t(data[p]);
    }
    std::string data;
    bool ok = false;
    int width = 0, height = 0, stride = 0;
};

constexpr std::uint32_t noon = 1772366400;   // 2026-03-01 12:00 UTC, the run time
constexpr std::uint32_t red = 0xFF0000, green = 0x00FF00, grey = 0x808080, paper = 0xFFFFCC;

class TrendRender : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        qv_register_trend_control();
        // TEMP1 of the Boiler: 40 in the hour's first half, 60 in its second;
        // SPEED of the Turbine: 3000 throughout.
        std::ostringstream boiler, turbine;
        for (int i = 0; i <= 3600; i += 10) boiler << (noon - 3600 + i) << " 3 0 " << (i < 1800 ? 40 : 60) << "\n";
        for (int i = 0; i <= 3600; i += 60) turbine << (noon - 3600 + i) << " 1 0 3000\n";
        write_file("Boiler/archive.txt", boiler.str());
        write_file("Turbine/archive.txt", turbine.str());
        std::string error;
        ASSERT_TRUE(qv_build_archive(root + "/Boiler/archive.txt", root + "/Boiler/archive.bin", error)) << error;
        ASSERT_TRUE(qv_build_archive(root + "/Turbine/archive.txt", root + "/Turbine/archive.bin", error)) << error;
    }

    render_result render(const std::string& body) {
        write_file("page.html", "<HTML><HEAD><!--$QV DOC PRJ='" + project + "'--></HEAD><BODY>\n" + body +
                                    "</BODY></HTML>\n");
        render_request req;
        req.template_path = root + "/page.html";
        req.output_folder = root;
        req.base_name = "OUT";
        req.extension = ".html";
        req.run_time = static_cast<std::int32_t>(noon);
        render_result r = render_template(req);
        page = read_whole_file(root + "/OUT.html");
        return r;
    }

    // A 400 x 250 chart without labels: its plot spans x 4..396 and y 4..246.
    static std::string chart(const std::string& extra) {
        return std::string("<OBJECT ID=trend CLASSID=\"CLSID:") + QV_SETTING_CLSID_TREND +
               "\" WIDTH=400 HEIGHT=250 BORDER=0><!--$QV ELT IMAGE_TYPE=1 DT=3600 TMARKS=4 VMARKS=2 TUNITS=65535 "
               "VDIGITS=0 BGCOLOR='#FFFFCC' LWIDTH=3 CHANNEL=LIST(CHAN('TEMP1', 0, 'Boiler'), CHAN('SPEED', 0, "
               "'Turbine')) COLOR=LIST(255, 0xFF00) MINVAL=0 MAXVAL=LIST(100, 4000) " +
               extra + "--><P>never printed</P></OBJECT>\n";
    }
    void TearDown() override {
        com_unregister_class(CLSID_QvTrend);
        plant_fixture::TearDown();
    }
    std::string page;
};

TEST_F(TrendRender, TrendObjectBecomesAnImageOfBothNodesPens) {
    qv_serve_host("127.0.0.254", root + "/Turbine");
    render_result r = render(chart(""));
    ASSERT_EQ(r.status, render_written);
    EXPECT_TRUE(r.failed_nodes.empty());
    ASSERT_EQ(r.produced_files, std::vector<std::string>{"OUT_1.bmp"});
    EXPECT_NE(page.find("<IMG ID=trend WIDTH=400 HEIGHT=250 BORDER=0 SRC=\"OUT_1.bmp\" ALT=\"dynamic image\">"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("never printed"), std::string::npos);

    bmp8 img(root + "/OUT_1.bmp");
    ASSERT_TRUE(img.ok);
    ASSERT_EQ(img.width, 400);
    ASSERT_EQ(img.height, 250);
    EXPECT_EQ(img.rgb(50, 200), paper) << "background";
    EXPECT_EQ(img.rgb(102, 200), grey) << "grid line at a quarter of the hour";
    EXPECT_EQ(img.rgb(50, 125), grey) << "grid line at half the range";
    // TEMP1 at 40 of 100 (y 149) until 11:30 (x 200), then at 60 (y 100).
    EXPECT_EQ(img.rgb(50, 149), red);
    EXPECT_EQ(img.rgb(300, 100), red);
    EXPECT_NE(img.rgb(50, 100), red);
    EXPECT_NE(img.rgb(300, 149), red);
    // SPEED at 3000 of 4000 on the other node (y 64), the whole hour.
    EXPECT_EQ(img.rgb(20, 64), green);
    EXPECT_EQ(img.rgb(380, 64), green);
}

TEST_F(TrendRender, EveryRepeatedCopyIsDrawnWithItsOwnSpan) {
    // Copy 1 starts at 11:00, copy 2 at 11:30, when TEMP1 is at 60 throughout.
    qv_serve_host("127.0.0.254", root + "/Turbine");
    render_result r = render(chart("REPEAT=2 TIME=1772362800+IDX()*1800 "));
    ASSERT_EQ(r.status, render_written);
    ASSERT_EQ(r.produced_files, (std::vector<std::string>{"OUT_1.bmp", "OUT_2.bmp"}));
    bmp8 first(root + "/OUT_1.bmp"), second(root + "/OUT_2.bmp");
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.rgb(50, 149), red);
    EXPECT_EQ(second.rgb(50, 100), red);
    EXPECT_NE(second.rgb(50, 149), red);
}

TEST_F(TrendRender, AFailedNodeLeavesItsPenOutAndTheChartIsStillDrawn) {
    // The Turbine's host is not served: its node fails and its pen is left out.
    render_result r = render(chart(""));
    ASSERT_EQ(r.status, render_written);
    EXPECT_EQ(r.failed_nodes, std::vector<std::string>{"127.0.0.254"});
    bmp8 img(root + "/OUT_1.bmp");
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.rgb(50, 149), red);
    EXPECT_EQ(img.rgb(20, 64), paper);
    EXPECT_NE(page.find("SRC=\"OUT_1.bmp\""), std::string::npos);
}

}  // namespace
