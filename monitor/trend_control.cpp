#include "monitor/trend_control.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "monitor/api/qv_trend.h"
#include "platform/com/ole.h"
#include "platform/gdi/gdi.h"

namespace {

constexpr int page_size = 1024;
// Pages of a span read while the control waits to be drawn, at most.
constexpr std::size_t early_pages = 256;
// More pens than this are not drawn: the template side never sends as many.
constexpr int max_pens = 4096;

// ---------------------------------------------------------------- early reads

// Threads that read spans while their controls wait to be drawn. They stay
// for the drawings that follow: a thread of its own for each read cost more
// (its stack, its allocator's arena, the readers' buffers) than the read.
class early_readers {
public:
    struct ticket {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        void finish() {
            std::lock_guard<std::mutex> g(lock);
            done = true;
            cv.notify_all();
        }
        void wait() {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [this] { return done; });
        }
    };

    // The process's readers; they live as long as it does, waiting for work
    // when there is none.
    static early_readers& get() {
        static early_readers* pool = new early_readers;
        return *pool;
    }
    // Runs job on a thread that is free, or on a new one while there are
    // fewer than max_threads; false when none can take it. A process forked
    // from the one that made the threads has none of them.
    bool run(std::function<void()> job, const std::shared_ptr<ticket>& t) {
        std::lock_guard<std::mutex> g(lock_);
        if (getpid() != pid_) return false;
        if (idle_ <= jobs_.size()) {
            if (threads_.size() >= max_threads) return false;
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                return false;
            }
            ++idle_;
        }
        jobs_.emplace_back(std::move(job), t);
        cv_.notify_one();
        return true;
    }

private:
    static constexpr std::size_t max_threads = 16;
    early_readers() = default;
    void serve() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            cv_.wait(g, [this] { return !jobs_.empty(); });
            auto [job, t] = std::move(jobs_.front());
            jobs_.pop_front();
            --idle_;
            g.unlock();
            job();
            t->finish();
            g.lock();
            ++idle_;
        }
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::pair<std::function<void()>, std::shared_ptr<ticket>>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    const pid_t pid_ = getpid();
};

// ---------------------------------------------------------------- archive records

bool next_key(const knv_arc_record& r, knv_arc_key& key) {
    key = r;
    key.milliseconds &= knv_ms_mask;
    unsigned a = r.flags & knv_arc_attr_mask;
    if (a < 63) {
        key.flags = static_cast<std::uint8_t>(a + 1);
        return true;
    }
    key.flags = 0;
    if (r.channel < 0xFFFF) {
        key.channel = static_cast<std::uint16_t>(r.channel + 1);
        return true;
    }
    key.channel = 0;
    if (key.milliseconds >= 999) {
        if (key.seconds == 0xFFFFFFFFu) return false;
        ++key.seconds;
        key.milliseconds = 0;
    } else {
        ++key.milliseconds;
    }
    return true;
}

double record_value(const knv_arc_record& r) {
    if (r.flags & knv_arc_flag_integer) return double(std::uint16_t(r.value[0] | (r.value[1] << 8)));
    float f;
    std::memcpy(&f, r.value, sizeof f);
    return double(f);
}

// ---------------------------------------------------------------- drawing helpers

void set_color(cairo_t* cr, std::uint32_t c) {
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// Line styles: 0 solid, 1 dash, 2 dot, 3 dash-dot, 4 dash-dot-dot, 5 none.
// False for "none".
bool set_line_style(cairo_t* cr, unsigned style, double width) {
    static const double dash[] = {6, 3};
    static const double dot[] = {1, 2};
    static const double dash_dot[] = {6, 3, 1, 3};
    static const double dash_dot_dot[] = {6, 3, 1, 3, 1, 3};
    const double* p = nullptr;
    int n = 0;
    switch (style) {
    case 1: p = dash; n = 2; break;
    case 2: p = dot; n = 2; break;
    case 3: p = dash_dot; n = 4; break;
    case 4: p = dash_dot_dot; n = 6; break;
    case 5: return false;
    default: break;
    }
    double scaled[6];
    for (int i = 0; i < n; ++i) scaled[i] = p[i] * std::max(1.0, width);
    cairo_set_dash(cr, n ? scaled : nullptr, n, 0);
    cairo_set_line_width(cr, width);
    return true;
}

void text_extent(cairo_t* cr, const std::string& s, double& width) {
    cairo_text_extents_t te;
    cairo_text_extents(cr, s.c_str(), &te);
    width = te.x_advance;
}

void draw_text(cairo_t* cr, double x, double baseline, const std::string& s) {
    cairo_move_to(cr, std::floor(x), std::floor(baseline));
    cairo_show_text(cr, s.c_str());
}

std::string time_label(std::int64_t t, unsigned units) {
    if (t < 0) t = 0;
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return {};
    const char* form = "%H:%M:%S";
    switch (units) {
    case 1: form = "%H:%M"; break;
    case 2: form = "%d.%m %H:%M"; break;
    case 3: form = "%d.%m.%Y"; break;
    default: break;
    }
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, form, &tm);
    return std::string(buf, n);
}

std::string value_label(double v, unsigned digits, unsigned decimals) {
    char buf[64];
    int d = static_cast<int>(std::min(decimals, 15u));
    int w = static_cast<int>(std::min(digits, 30u));
    if (std::fabs(v) < 0.5 * std::pow(10.0, -d)) v = 0;   // no "-0.0"
    std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
    std::string s(buf);
    s.erase(0, s.find_first_not_of(' '));
    return s;
}

// One point of a pen's line in device pixels.
struct point {
    double x, y;
};

// Keeps at most four points per pixel column (entering, lowest, highest,
// leaving), so a pen over millions of records stays a short path.
class column_reducer {
public:
    explicit column_reducer(std::vector<point>& out) : out_(out) {}
    void add(point p) {
        long col = std::lround(std::floor(p.x));
        if (!open_ || col != col_) {
            flush();
            open_ = true;
            col_ = col;
            first_ = lo_ = hi_ = last_ = p;
            return;
        }
        if (p.y < lo_.y) lo_ = p;
        if (p.y > hi_.y) hi_ = p;
        last_ = p;
    }
    void flush() {
        if (!open_) return;
        open_ = false;
        out_.push_back(first_);
        // Extremes in the order they came.
        point a = lo_, b = hi_;
        if (b.x < a.x) std::swap(a, b);
        for (const point& q : {a, b, last_})
            if (q.x != out_.back().x || q.y != out_.back().y) out_.push_back(q);
    }

private:
    std::vector<point>& out_;
    bool open_ = false;
    long col_ = 0;
    point first_{}, lo_{}, hi_{}, last_{};
};

void draw_marker(cairo_t* cr, unsigned kind, point p, double size) {
    const double x = std::floor(p.x) + 0.5, y = std::floor(p.y) + 0.5, s = size;
    switch (kind) {
    case 1: cairo_rectangle(cr, x - s, y - s, 2 * s, 2 * s); break;
    case 2:
        cairo_move_to(cr, x - s, y - s); cairo_line_to(cr, x + s, y + s);
        cairo_move_to(cr, x - s, y + s); cairo_line_to(cr, x + s, y - s);
        break;
    case 3:
        cairo_move_to(cr, x - s, y); cairo_line_to(cr, x + s, y);
        cairo_move_to(cr, x, y - s); cairo_line_to(cr, x, y + s);
        break;
    case 4:
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, y, s, 0, 2 * M_PI);
        break;
    case 5:
        cairo_move_to(cr, x, y - s); cairo_line_to(cr, x + s, y + s); cairo_line_to(cr, x - s, y + s);
        cairo_close_path(cr);
        break;
    default: return;
    }
    cairo_stroke(cr);
}

// ---------------------------------------------------------------- the control

class qv_trend_control final
    : public com_object<IOleObject, IOleInPlaceObject, IViewObject, ITrendSetup, ITrendSource> {
public:
    qv_trend_control() {
        std::memset(&settings_, 0, sizeof settings_);
        settings_.word0 = 0x1000;
        settings_.dt = 60;
        settings_.tmarks = 6;
        settings_.vmarks = 5;
        settings_.grid_style = 0;
        settings_.grid_color = 0x808080;
        settings_.bgcolor = 0xFFFFFF;
        LOGFONT f{};
        f.lfHeight = -12;
        f.lfWeight = 400;
        std::strncpy(f.lfFaceName, "DejaVu Sans", sizeof f.lfFaceName - 1);
        std::memcpy(settings_.font, &f, sizeof f);
        settings_.tunits = 1;
        settings_.vdigits = 6;
        settings_.vdigitsdp = 1;
        settings_.flags = trend_flags_base | trend_flag_grid | trend_flag_time_labels | trend_flag_value_labels;
    }

    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override {
        client_site_.assign(site);
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** out) override {
        if (!out) return E_POINTER;
        *out = client_site_.get();
        if (*out) (*out)->AddRef();
        return S_OK;
    }
    HRESULT DoVerb(LONG verb, const MSG*, IOleClientSite* site, LONG, HWND parent, const RECT* position) override {
        switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
        case OLEIVERB_INPLACEACTIVATE: break;
        case OLEIVERB_HIDE: return S_OK;
        default: return OLEOBJ_E_NOVERBS;
        }
        if (active_) return S_OK;
        if (site && !client_site_) client_site_.assign(site);
        com_ptr<IOleInPlaceSite> in_place = com_query<IOleInPlaceSite>(site ? site : client_site_.get());
        if (!in_place || in_place->CanInPlaceActivate() != S_OK) return E_FAIL;
        in_place->OnInPlaceActivate();
        in_place_site_ = in_place;
        parent_ = parent;
        if (position) rect_ = *position;
        active_ = true;
        return S_OK;
    }

    // IOleInPlaceObject
    HRESULT GetWindow(HWND* out) override {
        if (!out) return E_POINTER;
        *out = parent_;
        return parent_ ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override {
        // The archive and browser belong to the container's drawing; a
        // deactivated control keeps no reference to them.
        archive_.reset();
        browser_.reset();
        forget_points();
        if (!active_) return S_OK;
        active_ = false;
        com_ptr<IOleInPlaceSite> site = std::move(in_place_site_);
        if (site) site->OnInPlaceDeactivate();
        parent_ = nullptr;
        return S_OK;
    }
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(const RECT* position, const RECT*) override {
        if (!position) return E_INVALIDARG;
        rect_ = *position;
        return S_OK;
    }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

    // IViewObject
    HRESULT Draw(DWORD aspect, LONG, void*, void*, HDC, HDC draw_dc, const RECTL* bounds, const RECTL*, ole_continue_fn,
                 ULONG_PTR) override {
        if (aspect != DVASPECT_CONTENT || !bounds) return E_INVALIDARG;
        cairo_t* cr = gdi_cairo(draw_dc);
        if (!cr) return E_FAIL;
        cairo_save(cr);
        draw(cr, *bounds);
        cairo_restore(cr);
        return S_OK;
    }

    // ITrendSetup
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT SetPens(int count, const trend_pen* pens) override {
        if (count < 0 || count > max_pens) return E_INVALIDARG;
        if (count > 0 && !pens) return E_POINTER;
        forget_points();
        pens_.assign(pens, pens + count);
        return S_OK;
    }
    HRESULT GetSettings(trend_settings* s) override {
        if (!s) return E_POINTER;
        *s = settings_;
        return S_OK;
    }
    HRESULT SetSettings(const trend_settings* s) override {
        if (!s) return E_POINTER;
        forget_points();
        settings_ = *s;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT SetChannelBrowser(IqvChBrowser* browser) override {
        forget_points();
        browser_.assign(browser);
        return S_OK;
    }

    // ITrendSource
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT SetArchive(IBwRegArchive* archive) override {
        forget_points();
        archive_.assign(archive);
        return S_OK;
    }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT Reserved15() override { return E_NOTIMPL; }
    HRESULT Reserved16(int) override { return S_OK; }
    HRESULT SetStartTime(std::uint32_t seconds, std::int32_t milliseconds) override {
        forget_points();
        start_seconds_ = seconds;
        start_ms_ = static_cast<std::uint16_t>(std::clamp(milliseconds, 0, 999));
        // The start comes last: the span is read while the control waits to
        // be drawn, and the drawing takes what was read.
        read_early();
        return S_OK;
    }

protected:
    void* query_extra(REFIID riid) override {
        if (riid == IID_IOleWindow) return static_cast<IOleWindow*>(static_cast<IOleInPlaceObject*>(this));
        return nullptr;
    }

private:
    ~qv_trend_control() override {
        end_early();
        InPlaceDeactivate();
    }

    void draw(cairo_t* cr, const RECT& b);
    // The points of every pen over the span, read from the archive in pages
    // (or kept from the last whole read of the same area).
    const std::vector<std::vector<point>>& read_points(double x0, double y0, double w, double h);
    void forget_points() {
        end_early();
        early_ = {};
        kept_ = false;
        points_.clear();
    }

    // What a read of the span asks the archive for; false when no pen draws.
    struct span_read {
        std::vector<std::uint16_t> channels;
        std::vector<std::uint8_t> attributes;
        knv_arc_channel_list chl{};
        knv_arc_attr_list atl{};
        knv_arc_key start{}, end{};
    };
    bool span(span_read& r) const;
    // The span's first pages, read on a thread of their own while the
    // control waits to be drawn; the drawing waits for them. Every setting
    // waits for them too and forgets them.
    void read_early();
    void end_early() {
        if (early_ticket_) early_ticket_->wait();
        early_ticket_.reset();
    }
    struct early_read {
        // Each page in a block of its own: the blocks are of a size the
        // allocator keeps for the next drawing, and none is copied to grow.
        std::vector<std::unique_ptr<knv_arc_record[]>> pages;
        std::vector<int> counts;   // of each page, as the archive answered
        bool failed = false;       // the read after the last page failed
        bool ready = false;        // the pages of the settings as they are
    };

    trend_settings settings_;
    std::vector<trend_pen> pens_;
    com_ptr<IBwRegArchive> archive_;
    com_ptr<IqvChBrowser> browser_;
    com_ptr<IOleClientSite> client_site_;
    com_ptr<IOleInPlaceSite> in_place_site_;
    HWND parent_ = nullptr;
    RECT rect_{0, 0, 1, 1};
    bool active_ = false;
    std::uint32_t start_seconds_ = 0;
    std::uint16_t start_ms_ = 0;
    // The points of the last read, and whether it was whole; then they are
    // kept with the plot area they were scaled to. An image is drawn twice in
    // a row with nothing set between (the second time on a filled
    // background): the second drawing takes them rather than reading the
    // span again. Any setting forgets them.
    std::vector<std::vector<point>> points_;
    bool kept_ = false;
    double kept_area_[4] = {};
    early_read early_;
    std::shared_ptr<early_readers::ticket> early_ticket_;
};

bool qv_trend_control::span(span_read& r) const {
    if (!archive_ || pens_.empty()) return false;
    const double span = settings_.dt > 0 ? double(settings_.dt) : 60.0;
    // One merged read serves every pen: the pens' channels and attributes.
    for (const trend_pen& p : pens_) {
        if (!(p.flags & trend_pen_flag_on) || p.channel < 0 || p.channel > 0xFFFF) continue;
        auto c = static_cast<std::uint16_t>(p.channel);
        auto a = static_cast<std::uint8_t>(p.attribute & knv_arc_attr_mask);
        if (std::find(r.channels.begin(), r.channels.end(), c) == r.channels.end()) r.channels.push_back(c);
        if (std::find(r.attributes.begin(), r.attributes.end(), a) == r.attributes.end()) r.attributes.push_back(a);
    }
    if (r.channels.empty()) return false;
    r.chl = knv_arc_channel_list{static_cast<std::int32_t>(r.channels.size()), r.channels.data()};
    r.atl = knv_arc_attr_list{static_cast<std::int32_t>(r.attributes.size()), r.attributes.data(), 64, 0};
    r.start = knv_arc_key{};
    r.start.seconds = start_seconds_;
    r.start.milliseconds = start_ms_;
    r.end = knv_arc_key{};
    const double end_time = double(start_seconds_) + start_ms_ / 1000.0 + span;
    r.end.seconds = end_time >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end_time);
    r.end.milliseconds = static_cast<std::uint16_t>(
        std::min(999.0, std::floor((end_time - std::floor(end_time)) * 1000.0 + 0.5)));
    // Every channel and attribute of the end time belongs to the span.
    r.end.channel = 0xFFFF;
    r.end.flags = knv_arc_attr_mask;
    return true;
}

void qv_trend_control::read_early() {
    auto r = std::make_shared<span_read>();
    if (!span(*r)) return;
    early_ = {};
    early_.ready = true;
    // Only the reader reads the archive until the ticket is done; the
    // settings it reads stay as they are until then.
    auto ticket = std::make_shared<early_readers::ticket>();
    auto job = [this, r] {
        knv_arc_key key = r->start;
        for (std::size_t pages = 0; pages < early_pages; ++pages) {
            std::unique_ptr<knv_arc_record[]> page(new (std::nothrow) knv_arc_record[page_size]);
            if (!page) return;   // the drawing reads the rest
            int n = 0, status = 0;
            knv_arc_key from = key, to = r->end;
            HRESULT hr = archive_->ReadRecords(&from, &to, 0, &r->chl, &r->atl, page_size, &n, page.get(), &status);
            if (FAILED(hr) || status != 0 || n < 0 || n > page_size) {
                early_.failed = true;
                return;
            }
            try {
                early_.pages.push_back(std::move(page));
                early_.counts.push_back(n);
            } catch (const std::bad_alloc&) {
                early_.pages.resize(early_.counts.size());
                return;
            }
            if (n < page_size || !next_key(early_.pages.back()[static_cast<std::size_t>(n - 1)], key)) return;
        }
    };
    try {
        if (early_readers::get().run(std::move(job), ticket)) {
            early_ticket_ = std::move(ticket);
            return;
        }
    } catch (const std::bad_alloc&) {
    }
    early_ = {};   // no reader free: the drawing reads it all
}

const std::vector<std::vector<point>>& qv_trend_control::read_points(double x0, double y0, double w, double h) {
    end_early();
    const double area[4] = {x0, y0, w, h};
    if (kept_ && points_.size() == pens_.size() && std::equal(area, area + 4, kept_area_)) return points_;
    kept_ = false;
    std::vector<std::vector<point>>& points = points_;
    points.assign(pens_.size(), {});
    span_read r;
    if (!span(r)) return points;
    const double span = settings_.dt > 0 ? double(settings_.dt) : 60.0;
    knv_arc_key key = r.start;

    std::vector<column_reducer> reducers;
    reducers.reserve(pens_.size());
    for (auto& v : points) reducers.emplace_back(v);
    std::vector<knv_arc_record> page;
    // The pages read early come first; the read goes on where they end.
    early_read early = std::move(early_);
    early_ = {};
    std::size_t early_page = 0;
    bool failed = false;
    for (;;) {
        int n = 0;
        const knv_arc_record* records = nullptr;
        if (early.ready && early_page < early.counts.size()) {
            n = early.counts[early_page];
            records = early.pages[early_page++].get();
        } else if (early.ready && early.failed) {
            // A failed read draws what came before it, and is tried again the next time.
            failed = true;
            break;
        } else {
            if (page.empty()) page.resize(page_size);
            int status = 0;
            knv_arc_key from = key, to = r.end;
            HRESULT hr = archive_->ReadRecords(&from, &to, 0, &r.chl, &r.atl, page_size, &n, page.data(), &status);
            if (FAILED(hr) || status != 0 || n < 0 || n > page_size) {
                failed = true;
                break;
            }
            records = page.data();
        }
        for (int i = 0; i < n; ++i) {
            const knv_arc_record& rec = records[i];
            const double t = double(rec.seconds) - double(start_seconds_) +
                             (double(rec.milliseconds & knv_ms_mask) - double(start_ms_)) / 1000.0;
            const double v = record_value(rec);
            for (std::size_t p = 0; p < pens_.size(); ++p) {
                const trend_pen& pen = pens_[p];
                if (pen.channel != rec.channel || (pen.attribute & knv_arc_attr_mask) != (rec.flags & knv_arc_attr_mask) ||
                    !(pen.flags & trend_pen_flag_on))
                    continue;
                double lo = pen.min_value, hi = pen.max_value;
                if (!(lo < hi)) lo = 0, hi = 100;
                point pt{x0 + t / span * w, y0 + h - (v - lo) / (hi - lo) * h};
                if (!std::isfinite(pt.y)) continue;
                // Far outside the chart a value is drawn at its edge, so paths stay in range.
                pt.y = std::clamp(pt.y, y0 - h, y0 + 2 * h);
                reducers[p].add(pt);
            }
        }
        if (n < page_size) break;
        // The next page starts after the last record of this one.
        if (!next_key(records[page_size - 1], key)) break;
    }
    for (auto& red : reducers) red.flush();
    if (!failed) {
        kept_ = true;
        std::copy(area, area + 4, kept_area_);
    }
    return points;
}

void qv_trend_control::draw(cairo_t* cr, const RECT& b) {
    const double left = b.left, top = b.top, width = double(b.right) - b.left, height = double(b.bottom) - b.top;
    if (width < 1 || height < 1) return;
    cairo_rectangle(cr, left, top, width, height);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    set_color(cr, settings_.bgcolor);
    cairo_paint(cr);

    LOGFONT font;
    std::memcpy(&font, settings_.font, sizeof font);
    gdi_set_font(cr, font);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);

    const bool grid = settings_.flags & trend_flag_grid;
    const bool time_labels = (settings_.flags & trend_flag_time_labels) && settings_.tunits != 0xFFFF;
    const bool value_labels = (settings_.flags & trend_flag_value_labels) && settings_.vdigits > 0;
    const double span = settings_.dt > 0 ? double(settings_.dt) : 60.0;
    const unsigned tmarks = settings_.tmarks, vmarks = settings_.vmarks;

    // The scale of the value labels is the first pen's.
    double lo = 0, hi = 100;
    for (const trend_pen& p : pens_) {
        if (!(p.flags & trend_pen_flag_on)) continue;
        if (p.min_value < p.max_value) lo = p.min_value, hi = p.max_value;
        break;
    }
    const unsigned vsteps = vmarks ? vmarks : 1;
    const unsigned tsteps = tmarks ? tmarks : 1;
    std::vector<std::string> vtext;
    double label_w = 0;
    if (value_labels) {
        for (unsigned j = 0; j <= vsteps; ++j) {
            vtext.push_back(value_label(lo + (hi - lo) * j / vsteps, settings_.vdigits, settings_.vdigitsdp));
            double tw;
            text_extent(cr, vtext.back(), tw);
            label_w = std::max(label_w, tw);
        }
    }
    const double start = double(start_seconds_) + start_ms_ / 1000.0;
    std::vector<std::string> ttext;
    double last_tw = 0;
    if (time_labels) {
        for (unsigned i = 0; i <= tsteps; ++i)
            ttext.push_back(time_label(static_cast<std::int64_t>(std::floor(start + span * i / tsteps)), settings_.tunits));
        text_extent(cr, ttext.back(), last_tw);
    }

    // The plot area, inside the labels.
    const double pad = 4;
    double x0 = left + pad + (value_labels ? std::ceil(label_w) + pad : 0);
    double y0 = top + (value_labels ? std::ceil(fe.ascent / 2) + pad : pad);
    double x1 = left + width - pad - (time_labels ? std::ceil(last_tw / 2) : 0);
    double y1 = top + height - pad - (time_labels ? std::ceil(fe.height) + pad : 0);
    x0 = std::floor(x0), y0 = std::floor(y0), x1 = std::floor(x1), y1 = std::floor(y1);
    const double pw = x1 - x0, ph = y1 - y0;
    if (pw < 2 || ph < 2) return;

    // Grid lines at every division, then the frame.
    if (grid && set_line_style(cr, settings_.grid_style, 1)) {
        set_color(cr, settings_.grid_color);
        for (unsigned i = 1; tmarks && i < tmarks; ++i) {
            double x = std::floor(x0 + pw * i / tmarks) + 0.5;
            cairo_move_to(cr, x, y0);
            cairo_line_to(cr, x, y1);
        }
        for (unsigned j = 1; vmarks && j < vmarks; ++j) {
            double y = std::floor(y1 - ph * j / vmarks) + 0.5;
            cairo_move_to(cr, x0, y);
            cairo_line_to(cr, x1, y);
        }
        cairo_stroke(cr);
    }
    set_line_style(cr, 0, 1);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, x0 + 0.5, y0 + 0.5, pw, ph);
    cairo_stroke(cr);

    // Labels in black: values right-aligned left of the plot, times centred below it.
    // A label that would overlap the one drawn before it is left out.
    double free_y = 1e300;
    for (unsigned j = 0; j < vtext.size(); ++j) {
        double tw;
        text_extent(cr, vtext[j], tw);
        double baseline = y1 - ph * j / vsteps + fe.ascent / 2 - 1;
        if (baseline > free_y) continue;
        draw_text(cr, x0 - pad - tw, baseline, vtext[j]);
        free_y = baseline - fe.ascent - fe.descent;
    }
    double free_x = -1e300;
    for (unsigned i = 0; i < ttext.size(); ++i) {
        double tw;
        text_extent(cr, ttext[i], tw);
        double x = std::max(left, x0 + pw * i / tsteps - tw / 2);
        if (x < free_x) continue;
        draw_text(cr, x, y1 + pad + fe.ascent, ttext[i]);
        free_x = x + tw + 2 * pad;
    }

    // The pens, inside the frame.
    const std::vector<std::vector<point>>& points = read_points(x0, y0, pw, ph);
    cairo_save(cr);
    cairo_rectangle(cr, x0 + 1, y0 + 1, pw - 1, ph - 1);
    cairo_clip(cr);
    for (std::size_t p = 0; p < pens_.size(); ++p) {
        const trend_pen& pen = pens_[p];
        const std::vector<point>& pts = points[p];
        if (pts.empty()) continue;
        const double w = pen.lwidth ? std::min<double>(pen.lwidth, 32) : 1;
        set_color(cr, pen.color);
        const bool stepped = pen.flags & trend_pen_flag_stepped;
        // Lines of odd width run through pixel centres, even ones between pixels,
        // so that they cover whole pixels.
        const bool odd = static_cast<int>(w) % 2 == 1;
        auto snap = [odd](double v) { return odd ? std::floor(v) + 0.5 : std::round(v); };
        if (set_line_style(cr, pen.ltype, w)) {
            cairo_move_to(cr, snap(pts[0].x), snap(pts[0].y));
            for (std::size_t i = 1; i < pts.size(); ++i) {
                if (stepped) cairo_line_to(cr, snap(pts[i].x), snap(pts[i - 1].y));
                cairo_line_to(cr, snap(pts[i].x), snap(pts[i].y));
            }
            // A single value is a dot.
            if (pts.size() == 1) cairo_line_to(cr, snap(pts[0].x) + 1, snap(pts[0].y));
            cairo_stroke(cr);
        }
        if (pen.mark) {
            set_line_style(cr, 0, 1);
            const double size = 2 + w;
            double last_x = -1e300;
            for (const point& q : pts) {
                if (q.x - last_x < 2 * size) continue;   // markers do not pile up
                draw_marker(cr, pen.mark, q, size);
                last_x = q.x;
            }
        }
    }
    cairo_restore(cr);
}

}  // namespace

HRESULT qv_create_trend_control(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* c = new (std::nothrow) qv_trend_control();
    if (!c) return E_OUTOFMEMORY;
    HRESULT hr = c->QueryInterface(riid, out);
    c->Release();
    return hr;
}

void qv_register_trend_control() { com_register_class(CLSID_QvTrend, qv_create_trend_control); }
