// The trend control drawn into a memory device context from an in-memory
// archive: pixels of background, grid and pens; paging; configuration and
// deactivation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "monitor/api/qv_servers.h"
#include "monitor/api/qv_trend.h"
#include "monitor/trend_control.h"
#include "platform/com/ole.h"
#include "platform/gdi/gdi.h"
#include "tests/support/memory_archive.h"

namespace {

constexpr std::uint32_t t0 = 1772359200;   // 2026-03-01 10:00 UTC

// An image of w x h pixels drawn by the control.
class canvas {
public:
    canvas(int w, int h) : w_(w), h_(h) {
        dc_ = CreateCompatibleDC(nullptr);
        bmp_ = CreateCompatibleBitmap(dc_, w, h);
        old_ = SelectObject(dc_, bmp_);
    }
    ~canvas() {
        SelectObject(dc_, old_);
        DeleteObject(bmp_);
        DeleteDC(dc_);
    }
    HRESULT draw(IUnknown* control) {
        RECT r{0, 0, w_, h_};
        return OleDraw(control, DVASPECT_CONTENT, dc_, &r);
    }
    COLORREF at(int x, int y) { return GetPixel(dc_, x, y); }
    std::vector<COLORREF> pixels() {
        std::vector<COLORREF> v;
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) v.push_back(at(x, y));
        return v;
    }

private:
    int w_, h_;
    HDC dc_;
    HBITMAP bmp_;
    HGDIOBJ old_;
};

struct control {
    com_ptr<IOleObject> object;
    com_ptr<ITrendSetup> setup;
    com_ptr<ITrendSource> source;
    control() {
        EXPECT_EQ(qv_create_trend_control(IID_IOleObject, object.put_void()), S_OK);
        setup = com_query<ITrendSetup>(object.get());
        source = com_query<ITrendSource>(object.get());
    }
    // No labels: the plot of a 200 x 100 image is then x 4..196, y 4..96.
    void configure(int tmarks, int vmarks, int dt = 60) {
        trend_settings s{};
        ASSERT_EQ(setup->GetSettings(&s), S_OK);
        s.dt = dt;
        s.tmarks = static_cast<std::uint16_t>(tmarks);
        s.vmarks = static_cast<std::uint16_t>(vmarks);
        s.grid_style = 0;
        s.grid_color = 0x808080;
        s.bgcolor = 0xFFFFE0;
        s.tunits = 0xFFFF;
        s.vdigits = 0;
        s.flags = trend_flags_base | trend_flag_grid;
        ASSERT_EQ(setup->SetSettings(&s), S_OK);
    }
    // The pens, the archive and the start time, in the order the site sets them.
    HRESULT show(int n, const trend_pen* pens, IBwRegArchive* archive, std::uint32_t start = t0) {
        HRESULT hr = setup->SetPens(n, pens);
        source->SetArchive(archive);
        source->SetStartTime(start, 0);
        return hr;
    }
};

trend_pen pen(int channel, std::uint32_t color, float lo = 0, float hi = 100, int width = 3) {
    trend_pen p{};
    p.channel = channel;
    p.flags = trend_pen_flag_on;
    p.min_value = lo;
    p.max_value = hi;
    p.color = color;
    p.lwidth = static_cast<std::uint16_t>(width);
    return p;
}

TEST(TrendControl, DrawsBackgroundGridAndPenWhereItsValueLies) {
    auto* archive = new memory_archive({arc_record(t0, 0, 1, 75), arc_record(t0 + 30, 0, 1, 75),
                                        arc_record(t0 + 60, 0, 1, 75), arc_record(t0 + 10, 0, 2, 25),
                                        arc_record(t0 + 50, 0, 2, 25)});
    control c;
    c.configure(4, 2);
    trend_pen pens[] = {pen(1, 0x0000FF), pen(2, 0x00C000, 0, 50)};
    ASSERT_EQ(c.show(2, pens, archive), S_OK);

    canvas img(200, 100);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(img.at(20, 80), 0xFFFFE0u) << "background";
    EXPECT_EQ(img.at(52, 80), 0x808080u) << "vertical grid line at a quarter of the span";
    EXPECT_EQ(img.at(20, 50), 0x808080u) << "horizontal grid line at half the range";
    EXPECT_EQ(img.at(4, 60), 0x000000u) << "frame";
    // 75 of 0..100 lies at 96 - 0.75 * 92 = 27; red spans the whole minute.
    for (int x : {10, 100, 190}) EXPECT_EQ(img.at(x, 27), 0x0000FFu) << x;
    EXPECT_NE(img.at(100, 40), 0x0000FFu);
    // 25 of 0..50 lies at 50, from 10 s (x 36) to 50 s (x 164) only.
    EXPECT_EQ(img.at(100, 50), 0x00C000u);
    EXPECT_NE(img.at(20, 50), 0x00C000u);
    archive->Release();
}

TEST(TrendControl, DrawsTheSameTwiceAndFollowsEveryNewConfiguration) {
    auto* archive = new memory_archive({arc_record(t0, 0, 1, 20), arc_record(t0 + 30, 0, 1, 80),
                                        arc_record(t0 + 60, 0, 1, 80)});
    control c;
    c.configure(0, 0);
    trend_pen p = pen(1, 0xFF0000, 0, 100, 1);
    p.flags |= trend_pen_flag_stepped;
    c.show(1, &p, archive);
    canvas img(200, 100);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    auto first = img.pixels();
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(img.pixels(), first);
    EXPECT_EQ(archive->reads, 1);   // the second drawing of the same span reads nothing
    // Stepped: 20 (y 77) holds until 30 s (x 100), then 80 (y 22).
    EXPECT_EQ(img.at(50, 77), 0xFF0000u);
    EXPECT_EQ(img.at(100, 50), 0xFF0000u);
    EXPECT_EQ(img.at(150, 22), 0xFF0000u);
    EXPECT_NE(img.at(50, 50), 0xFF0000u);

    // A new pen and start time: the next drawing shows only them, from the
    // read that began with the start time.
    trend_pen q = pen(1, 0x00FF00, 0, 100, 1);
    c.setup->SetPens(1, &q);
    c.source->SetStartTime(t0 + 30, 0);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(img.at(50, 22), 0x00FF00u);
    EXPECT_NE(img.at(50, 77), 0xFF0000u);
    EXPECT_EQ(archive->reads, 2);
    // Another plot area is read anew; so is a span whose read failed (here
    // the one that began with the start time).
    canvas wide(300, 100);
    ASSERT_EQ(wide.draw(c.object.get()), S_OK);
    EXPECT_EQ(archive->reads, 3);
    archive->fail_reads = 1;
    c.source->SetStartTime(t0, 0);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_NE(img.at(100, 22), 0x00FF00u);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(archive->reads, 5);
    EXPECT_EQ(img.at(100, 22), 0x00FF00u);   // 80 at 30 s
    // A pen set after the start time: what was read with the start time is
    // forgotten, and the drawing reads the span with the new pen.
    c.source->SetStartTime(t0 + 30, 0);
    c.setup->SetPens(1, &p);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(img.at(50, 22), 0xFF0000u);
    EXPECT_EQ(archive->reads, 7);
    // No pens: background only inside the frame.
    c.setup->SetPens(0, nullptr);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(img.at(50, 22), 0xFFFFE0u);
    archive->Release();
}

// Whatever is set between two drawings, even to the value it had, makes the
// second one read the span again.
TEST(TrendControl, EverySettingBetweenTwoDrawingsReadsAgain) {
    auto* archive = new memory_archive({arc_record(t0, 0, 1, 20), arc_record(t0 + 30, 0, 1, 80)});
    control c;
    c.configure(0, 0);
    trend_pen p = pen(1, 0xFF0000);
    com_ptr<IOleInPlaceObject> in_place = com_query<IOleInPlaceObject>(c.object.get());
    ASSERT_TRUE(in_place);
    const struct {
        const char* what;
        std::function<void()> set;
    } settings[] = {
        {"pens", [&] { c.setup->SetPens(1, &p); }},
        {"settings", [&] { c.configure(0, 0); }},
        {"archive", [&] { c.source->SetArchive(archive); }},
        {"start time", [&] { c.source->SetStartTime(t0, 0); }},
        {"deactivation", [&] {
             in_place->InPlaceDeactivate();
             c.source->SetArchive(archive);
         }},
    };
    c.show(1, &p, archive);
    canvas img(200, 100);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    const auto first = img.pixels();
    for (const auto& s : settings) {
        int before = archive->reads;
        ASSERT_EQ(img.draw(c.object.get()), S_OK);
        EXPECT_EQ(archive->reads, before) << s.what << ": nothing set, nothing read";
        s.set();
        ASSERT_EQ(img.draw(c.object.get()), S_OK);
        EXPECT_EQ(archive->reads, before + 1) << s.what;
        EXPECT_EQ(img.pixels(), first) << s.what;
    }
    // A deactivated control holds no archive: it draws no pen, rather than the points it had.
    in_place->InPlaceDeactivate();
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_NE(img.pixels(), first);
    archive->Release();
}

TEST(TrendControl, ReadsTheSpanInPagesFromTheKeyAfterEachFullPage) {
    // 3,000 records over the minute: three pages.
    std::vector<knv_arc_record> recs;
    for (int i = 0; i < 3000; ++i)
        recs.push_back(arc_record(t0 + std::uint32_t(i / 50), std::uint16_t((i % 50) * 20), 1, i < 2500 ? 75.f : 25.f));
    auto* archive = new memory_archive(recs);
    control c;
    c.configure(0, 0);
    trend_pen p = pen(1, 0x0000FF);
    c.show(1, &p, archive);
    canvas img(200, 100);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(archive->reads, 3);
    // The third read starts after the 2,048th record (40 s + 940 ms, attribute 1).
    EXPECT_EQ(archive->last_start.seconds, t0 + 40);
    EXPECT_EQ(archive->last_start.milliseconds, 940);
    EXPECT_EQ(archive->last_start.flags, 1);
    // The last 500 records (from 50 s) are at 25: y 73.
    EXPECT_EQ(img.at(185, 73), 0x0000FFu);
    EXPECT_EQ(img.at(100, 27), 0x0000FFu);
    archive->Release();
}

// A span of more pages than are read while the control waits to be drawn:
// the drawing goes on from where that read stopped, to the span's end.
TEST(TrendControl, ASpanLongerThanTheEarlyReadIsDrawnWhole) {
    // 300,000 records over five minutes, one a millisecond: 293 pages.
    std::vector<knv_arc_record> recs;
    for (int i = 0; i < 300000; ++i)
        recs.push_back(arc_record(t0 + std::uint32_t(i / 1000), std::uint16_t(i % 1000), 1, i < 270000 ? 75.f : 25.f));
    auto* archive = new memory_archive(recs);
    control c;
    c.configure(0, 0, 300);
    trend_pen p = pen(1, 0x0000FF);
    c.show(1, &p, archive);
    canvas img(200, 100);
    ASSERT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(archive->reads, 293);
    EXPECT_EQ(archive->last_start.seconds, t0 + 299);   // the last page, within the last second
    EXPECT_EQ(img.at(100, 27), 0x0000FFu);
    EXPECT_EQ(img.at(190, 73), 0x0000FFu);   // the last 30 s, at 25
    archive->Release();
}

TEST(TrendControl, DeactivationDropsArchiveAndBrowser) {
    auto* archive = new memory_archive({});
    control c;
    c.source->SetArchive(archive);
    EXPECT_EQ(archive->AddRef(), 3u);   // ours, the control's, this one
    archive->Release();
    com_ptr<IOleInPlaceObject> in_place = com_query<IOleInPlaceObject>(c.object.get());
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->InPlaceDeactivate(), S_OK);
    EXPECT_EQ(archive->AddRef(), 2u);
    archive->Release();
    // Drawing without an archive still draws the chart.
    canvas img(50, 40);
    EXPECT_EQ(img.draw(c.object.get()), S_OK);
    EXPECT_EQ(archive->Release(), 0u);
}

TEST(TrendControl, ClassRegistryMakesItByItsClassId) {
    qv_register_trend_control();
    com_ptr<IOleObject> object;
    ASSERT_EQ(CoCreateInstance(CLSID_QvTrend, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IOleObject,
                               object.put_void()),
              S_OK);
    auto setup = com_query<ITrendSetup>(object.get());
    auto source = com_query<ITrendSource>(object.get());
    auto view = com_query<IViewObject>(object.get());
    ASSERT_TRUE(setup && source && view);
    trend_settings s{};
    EXPECT_EQ(setup->GetSettings(&s), S_OK);
    EXPECT_EQ(s.dt, 60);
    EXPECT_EQ(s.bgcolor, 0xFFFFFFu);
    EXPECT_EQ(setup->SetPens(-1, nullptr), E_INVALIDARG);
    // Drawn with labels in its own font, the chart keeps its background.
    canvas img(320, 200);
    EXPECT_EQ(img.draw(object.get()), S_OK);
    EXPECT_EQ(img.at(1, 1), 0xFFFFFFu);
    RECT r{0, 0, 10, 10};
    EXPECT_EQ(OleDraw(object.get(), 2, nullptr, &r), E_INVALIDARG);
}

}  // namespace
