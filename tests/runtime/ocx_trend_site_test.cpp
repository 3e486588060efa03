// The trend site through whole templates: what it hands a trend control before
// each drawing. A recording stand-in has a class identifier of its own (the
// renderer registers the real control under the trend identifier) and gets
// the trend site, as the trend control does.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "monitor/api/qv_trend.h"
#include "platform/com/ole.h"
#include "runtime/ocx_elt_site_trend.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"
#include "tests/support/plant_fixture.h"
#include "tests/tools/render_lib.h"

namespace {

// What the recording control was told, and what it read while drawing.
struct trend_log {
    // Counts controls constructed. RepeatConfiguresEveryCopyOfOneControl uses it to show that one
    // control serves three drawings.
    int created = 0;
    int configured = 0;  // SetSettings calls
    trend_settings settings{};
    std::vector<trend_pen> pens;
    int pen_calls = 0;
    bool pens_null = false;
    std::uint32_t start_seconds = 0;
    // Starts at -1 because 0 is a real argument: a 0 here means SetStartTime was called.
    std::int32_t start_ms = -1;
    int slot16 = 0;
    int browsers = 0;
    // A bare pointer that the log does not own. It may outlive the archive, so compare it with
    // null and do not call through it.
    IBwRegArchive* archive = nullptr;
    std::vector<knv_arc_record> read;  // what the last drawing read in its span
    // The control is created by the class factory inside the renderer, out of the test's reach, so
    // both sides meet in this one static object. It also outlives the control, which lets a test
    // look at it after the page is written.
    static trend_log& get() {
        static trend_log l;
        return l;
    }
};

// Draw depends on what the earlier calls left behind: the archive from SetArchive, the start from
// SetStartTime, and the pens and time span that SetPens and SetSettings put in the log. The
// remaining methods return fixed results so that the renderer can take the object through its
// usual steps.
class recording_trend final
    : public com_object<IOleObject, IOleInPlaceObject, IViewObject, ITrendSetup, ITrendSource> {
public:
    recording_trend() { ++trend_log::get().created; }
    HRESULT SetClientSite(IOleClientSite*) override { return S_OK; }
    HRESULT GetClientSite(IOleClientSite** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT DoVerb(LONG, const MSG*, IOleClientSite*, LONG, HWND, const RECT*) override { return S_OK; }
    HRESULT GetWindow(HWND*) override { return E_FAIL; }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override {
        // Gives up the archive on deactivation. A Draw after this point finds none and reads
        // nothing.
        archive_.reset();
        return S_OK;
    }
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(const RECT*, const RECT*) override { return S_OK; }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

    // Reads its span through the archive it was handed, as a chart does.
    HRESULT Draw(DWORD, LONG, void*, void*, HDC, HDC, const RECTL*, const RECTL*, ole_continue_fn, ULONG_PTR) override {
        auto& l = trend_log::get();
        // Cleared before the archive check, so a drawing without an archive leaves an empty list
        // and not the records of the drawing before it.
        l.read.clear();
        if (!archive_) return S_OK;
        knv_arc_record start{}, end{};
        start.seconds = start_;
        // Uses dt as the site set it, not a value of the control's own. SetSettings and
        // SetStartTime must both come before Draw for the span to be right.
        end.seconds = start_ + std::uint32_t(l.settings.dt);
        std::vector<std::uint16_t> channels;
        for (const trend_pen& p : l.pens) channels.push_back(std::uint16_t(p.channel));
        // The list points into the channels vector, which must stay unchanged until the last
        // ReadRecords call.
        knv_arc_channel_list list{std::int32_t(channels.size()), channels.data()};
        knv_arc_record page[8];
        // Reads pages of up to 8 records. The loop ends on a failed call, a non-zero status or a
        // page that is not full: 20 records arrive as 8, 8 and 4, while 16 need a third call that
        // brings 0.
        for (;;) {
            int n = 0, status = 0;
            if (FAILED(archive_->ReadRecords(&start, &end, 0, &list, nullptr, 8, &n, page, &status)) || status) break;
            l.read.insert(l.read.end(), page, page + n);
            if (n < 8) break;
            start = page[n - 1];
            start.milliseconds++;  // the key after the last record (no record sits 1 ms later here)
        }
        return S_OK;
    }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT SetPens(int count, const trend_pen* pens) override {
        auto& l = trend_log::get();
        ++l.pen_calls;
        // Kept apart from the pen list because a null pointer and an empty array would both leave
        // pens empty.
        l.pens_null = pens == nullptr;
        // With a null pointer the range is empty whatever count says, so nothing is read through
        // it.
        l.pens.assign(pens, pens + (pens ? count : 0));
        return S_OK;
    }
    HRESULT GetSettings(trend_settings* s) override {
        // The fill pattern shows which fields the site leaves alone: after a render, word2 still
        // reads 0x5A5A and rest[0] still 0x5A. The fields set below get plain values, so a
        // property the site ignores, such as VMARKS=-1, shows up as 0.
        std::memset(s, 0x5A, sizeof *s);  // the control's own values
        s->tunits = 0xFFFF;
        s->vdigits = 0;
        s->tmarks = s->vmarks = 0;
        return S_OK;
    }
    HRESULT SetSettings(const trend_settings* s) override {
        ++trend_log::get().configured;
        trend_log::get().settings = *s;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT SetChannelBrowser(IqvChBrowser* b) override {
        // Counts only non-null browsers, so a call that clears the browser does not add to the
        // total.
        if (b) ++trend_log::get().browsers;
        return S_OK;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT SetArchive(IBwRegArchive* a) override {
        // archive_ is what Draw reads and InPlaceDeactivate resets. The log's pointer stays set
        // after that, so a test can still see that an archive was handed over.
        archive_.assign(a);
        trend_log::get().archive = a;
        return S_OK;
    }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT Reserved15() override { return E_NOTIMPL; }
    HRESULT Reserved16(int v) override {
        trend_log::get().slot16 = v;
        return S_OK;
    }
    HRESULT SetStartTime(std::uint32_t s, std::int32_t ms) override {
        start_ = s;
        trend_log::get().start_seconds = s;
        trend_log::get().start_ms = ms;
        return S_OK;
    }

private:
    com_ptr<IBwRegArchive> archive_;
    std::uint32_t start_ = 0;
};

// A macro and not a constant, because render() joins the literal into the CLASSID attribute. The
// tag and the registered identifier thus come from the same text.
#define RECORDING_TREND "{6E2B0C51-93D4-4F8A-A7E1-2C5D9B38F046}"
constexpr CLSID CLSID_RecordingTrend = guid_literal(RECORDING_TREND);

constexpr std::int32_t run_time = 1772366400;  // 2026-03-01 12:00 UTC
// Lies 10800 seconds before run_time, so DT=10800 in the first test opens the span exactly on the
// first record.
constexpr std::uint32_t nine = 1772355600;     // 09:00, the archive's first record

class TrendSite : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        // The log is static and would carry counts from one test into the next. It is reset per
        // test, not per render, so a second render in the same test adds to the counts.
        trend_log::get() = trend_log{};
        // Ties the recording control's identifier to the real trend site, so the site code under
        // test runs against the recorder.
        ocx_register_site_class(CLSID_RecordingTrend,
                                [](html_dyn_elt_ocx* owner) -> ocx_elt_site_generic* { return new ocx_elt_site_trend(owner); });
        // QueryInterface takes the caller's reference and Release drops the one from creation. If
        // the interface is not supported, that Release frees the object.
        com_register_class(CLSID_RecordingTrend, [](REFIID riid, void** out) -> HRESULT {
            auto* c = new recording_trend;
            HRESULT hr = c->QueryInterface(riid, out);
            c->Release();
            return hr;
        });
    }
    void TearDown() override {
        com_unregister_class(CLSID_RecordingTrend);
        plant_fixture::TearDown();
    }
    // The page body for one OBJECT of the trend control with the directive's properties.
    std::string render(const std::string& directive, bool with_project = true, std::int32_t at = run_time) {
        std::string t = "<HTML>\n<HEAD>\n";
        // Without this directive the page names no project, which is the case
        // WithoutProjectNoPensStillDrawn needs.
        if (with_project) t += "<!--$QV DOC PRJ='" + project + "'-->\n";
        t += "</HEAD>\n<BODY>\n<OBJECT CLASSID=\"CLSID:" RECORDING_TREND "\" WIDTH=40 HEIGHT=30>"
             "<!--$QV ELT " + directive + "--></OBJECT>\n</BODY>\n</HTML>\n";
        write_file("trend.html", t);
        render_request req;
        req.template_path = root + "/trend.html";
        req.output_folder = root;
        req.base_name = "OUT";
        req.extension = ".html";
        req.run_time = at;
        // Kept in the fixture because render() returns only the page text, and the repeat test
        // also needs the list of produced files.
        result = render_template(req);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string does not allow.
        EXPECT_EQ(result.status, render_written);
        return read_whole_file(root + "/OUT.html");
    }
    render_result result;
};

// Lists shorter than CHANNEL start over. Pen 2 takes colour 0 again and MINVAL 10 again; 10 is not
// below 5, so its range becomes 0 to 100 like that of pen 0. '#FF0000' turns into 0x0000FF because
// a COLORREF keeps red in its low byte, while the number 65280 is used as it stands, 0x00FF00.
TEST_F(TrendSite, PensFromChannelsWithColoursByIndex) {
    expect_help_says("trend-minmax", "0, 100, also for a pen whose MINVAL is not below its MAXVAL");
    std::string page = render(
        "CHANNEL=LIST(CHAN('TEMP1', 0, 'Boiler'), CHAN('PUMP1', 0, 'Boiler'), CHAN('LEVEL', 3, 'Boiler')) "
        "COLOR=LIST('#FF0000', 65280) LWIDTH=2 MINVAL=LIST(10, 0) MAXVAL=5 DT=10800");
    EXPECT_NE(page.find("<IMG WIDTH=40 HEIGHT=30 SRC=\"OUT_1.png\""), std::string::npos) << page;
    auto& l = trend_log::get();
    ASSERT_EQ(l.pens.size(), 3u);
    const struct {
        std::int32_t channel;
        std::uint16_t attribute, flags;
        COLORREF color;
        float min, max;
    } want[] = {{0, 0, 0x2, 0x0000FF, 0, 100},  // MINVAL 10 is not below MAXVAL 5
                {1, 0, 0x3, 0x00FF00, 0, 5},    // PUMP1 holds integers
                {2, 3, 0x2, 0x0000FF, 0, 100}};
    for (int i = 0; i < 3; ++i) {
        // Adds the pen's index to a failure message, which would otherwise not tell which of the
        // three was wrong.
        SCOPED_TRACE(i);
        EXPECT_EQ(l.pens[i].channel, want[i].channel);
        EXPECT_EQ(l.pens[i].attribute, want[i].attribute);
        EXPECT_EQ(l.pens[i].flags, want[i].flags);
        EXPECT_EQ(l.pens[i].color, want[i].color);
        EXPECT_EQ(l.pens[i].lwidth, 2);
        EXPECT_EQ(l.pens[i].min_value, want[i].min);
        EXPECT_EQ(l.pens[i].max_value, want[i].max);
        // Compared with a zeroed pen because the site must clear the reserved bytes too, and not
        // pass on whatever was in memory.
        const trend_pen zero{};
        EXPECT_EQ(std::memcmp(l.pens[i].reserved37, zero.reserved37, sizeof zero.reserved37), 0);
    }
    // The span before the run time, read through the merged archive while drawing.
    EXPECT_EQ(l.start_seconds, std::uint32_t(run_time - 10800));
    EXPECT_EQ(l.start_ms, 0);
    EXPECT_EQ(l.slot16, 1);
    EXPECT_EQ(l.browsers, 2);
    ASSERT_NE(l.archive, nullptr);
    // Checked first, since the loop below would pass without testing anything if no record had
    // been read.
    EXPECT_FALSE(l.read.empty());
    for (const knv_arc_record& r : l.read) {
        EXPECT_GE(r.seconds, nine);
        EXPECT_LT(r.channel, 3);  // merged numbers
    }
}

TEST_F(TrendSite, ChannelsWithoutArchiveAreLeftOut) {
    // The Turbine node cannot be reached: its pen is left out, the others keep
    // their CHANNEL index for the colours.
    render("CHANNEL=LIST(CHAN('TEMP1', 0, 'Boiler'), CHAN('SPEED', 0, 'Turbine'), CHAN('PUMP1', 0, 'Boiler')) "
           "COLOR=LIST(255, 65280) LINT=0");
    auto& l = trend_log::get();
    ASSERT_EQ(l.pens.size(), 2u);
    EXPECT_EQ(l.pens[0].color, 255u);
    // PUMP1 is at index 2 in CHANNEL, which wraps to colour 0, 255. Counting only the pens that
    // remain would make it index 1 and give 65280.
    EXPECT_EQ(l.pens[1].color, 255u);
    EXPECT_EQ(l.pens[0].flags, 0x2 | 0x4);  // LINT 0: stepped
    // The channel number, unlike the colour, counts only the pens that remain: PUMP1 gets 1
    // although it stands at index 2.
    EXPECT_EQ(l.pens[1].channel, 1);

    render("CHANNEL='TEMP1' LINT=1");  // not a channel reference
    // One call from each of the two renders. The site calls SetPens even when it has no pens,
    // which takes away those of an earlier drawing.
    EXPECT_EQ(l.pen_calls, 2);
    EXPECT_TRUE(l.pens.empty());
    EXPECT_TRUE(l.pens_null);
}

TEST_F(TrendSite, SettingsRecord) {
    render("CHANNEL=CHAN('TEMP1', 0, 'Boiler') DT=-5 TMARKS=4 VMARKS=-1 GRID_COLOR='#102030' BGCOLOR=255 "
           "GRID_STYLE=2 TUNITS=3 VDIGITS=5 VDIGITSDP=1 FONT='bold 10pt Arial'");
    const trend_settings& s = trend_log::get().settings;
    EXPECT_EQ(s.word0, 0x1000);
    EXPECT_EQ(s.word2, 0x5A5A);  // the control's
    EXPECT_EQ(s.dt, 60);         // not above 0
    EXPECT_EQ(s.tmarks, 4);
    EXPECT_EQ(s.vmarks, 0);  // -1 keeps the control's value
    EXPECT_EQ(s.grid_style, 2);
    EXPECT_EQ(s.word14, 0);
    EXPECT_EQ(s.grid_color, 0x302010u);
    EXPECT_EQ(s.bgcolor, 255u);
    EXPECT_EQ(s.tunits, 3);
    EXPECT_EQ(s.vdigits, 5);
    EXPECT_EQ(s.vdigitsdp, 1);
    // 0x2090 is also what an empty directive gives below; the other three bits come from
    // properties set in this one.
    EXPECT_EQ(s.flags, 0x2090 | 0x2 | 0x1 | 0x40);
    LOGFONT f;
    // The font travels as raw bytes inside the record, so it is copied out into a LOGFONT and not
    // read through a cast pointer.
    std::memcpy(&f, s.font, sizeof f);
    EXPECT_EQ(f.lfWeight, 700);
    EXPECT_STREQ(f.lfFaceName, "Arial");
    EXPECT_EQ(s.rest[0], 0x5A);

    // s and d refer to the same record in the static log. From here on s shows the second render's
    // values too.
    render("");  // defaults: grey grid, white background, the control's font
    const trend_settings& d = trend_log::get().settings;
    EXPECT_EQ(d.dt, 60);
    EXPECT_EQ(d.grid_color, 0x808080u);
    EXPECT_EQ(d.bgcolor, 0xFFFFFFu);
    EXPECT_EQ(d.flags, 0x2090);
    EXPECT_EQ(d.font[0], 0x5A);
    EXPECT_EQ(trend_log::get().start_seconds, std::uint32_t(run_time - 60));
}

// The fraction of TIME becomes milliseconds, .25 giving 250. TIME=0 counts as not given, so the
// span again ends at the run time.
TEST_F(TrendSite, StartTime) {
    render("TIME=1772355600.25");
    EXPECT_EQ(trend_log::get().start_seconds, nine);
    EXPECT_EQ(trend_log::get().start_ms, 250);
    render("TIME=0 DT=3600");
    EXPECT_EQ(trend_log::get().start_seconds, std::uint32_t(run_time - 3600));
    // A span reaching before 1970 starts at 0 instead of wrapping.
    render("DT=3600", true, 1000);
    EXPECT_EQ(trend_log::get().start_seconds, 0u);
    EXPECT_EQ(trend_log::get().start_ms, 0);
}

TEST_F(TrendSite, WithoutProjectNoPensStillDrawn) {
    std::string page = render("CHANNEL=5 COLOR=255", false);
    EXPECT_NE(page.find("SRC=\"OUT_1.png\""), std::string::npos);
    EXPECT_TRUE(trend_log::get().pens.empty());
    EXPECT_TRUE(trend_log::get().pens_null);
}

// IDX() runs 0, 1, 2, so DT is 60, 120 and 180. The log keeps the last SetSettings, hence 180.
// Three configurations with one creation show that the control is kept and set up anew for each
// copy.
TEST_F(TrendSite, RepeatConfiguresEveryCopyOfOneControl) {
    std::string page = render("REPEAT=3 CHANNEL=CHAN('TEMP1', 0, 'Boiler') DT=60*(IDX()+1)");
    EXPECT_EQ(result.produced_files, (std::vector<std::string>{"OUT_1.png", "OUT_2.png", "OUT_3.png"}));
    EXPECT_EQ(trend_log::get().created, 1);
    EXPECT_EQ(trend_log::get().configured, 3);
    EXPECT_EQ(trend_log::get().settings.dt, 180);
    ASSERT_EQ(trend_log::get().pens.size(), 1u);
    EXPECT_EQ(trend_log::get().pens[0].channel, 0);  // the adapter starts afresh each time
}

TEST_F(TrendSite, ControlWithoutTrendInterfacesFailsItsRender) {
    // Registers a second factory under the identifier SetUp used. Its control can be drawn but
    // offers neither ITrendSetup nor ITrendSource, so the site cannot configure it.
    com_register_class(CLSID_RecordingTrend, [](REFIID riid, void** out) -> HRESULT {
        struct plain final : com_object<IOleObject, IViewObject> {
            HRESULT SetClientSite(IOleClientSite*) override { return S_OK; }
            HRESULT GetClientSite(IOleClientSite** o) override {
                *o = nullptr;
                return S_OK;
            }
            HRESULT DoVerb(LONG, const MSG*, IOleClientSite*, LONG, HWND, const RECT*) override { return S_OK; }
            HRESULT Draw(DWORD, LONG, void*, void*, HDC, HDC, const RECTL*, const RECTL*, ole_continue_fn,
                         ULONG_PTR) override {
                return S_OK;
            }
        };
        auto* c = new plain;
        HRESULT hr = c->QueryInterface(riid, out);
        c->Release();
        return hr;
    });
    std::string page = render("");
    // render() has already checked that the page was written: the failure stays within the one
    // object, which prints this mark in place of its image.
    EXPECT_NE(page.find("{#ERROR:PRINT_OBJECT}"), std::string::npos);
}

}  // namespace
