#include "runtime/ocx_elt_site_trend.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "html/css.h"
#include "runtime/knv_data_source.h"
#include "runtime/knv_values.h"
#include "template/htdoc_processor.h"
#include "template/html_dyn_elt.h"

namespace {

// Start seconds of a span as the control takes them: held to the unsigned
// 32-bit range, so that a span reaching before 1970 (or a huge TIME) cannot wrap.
void split_start_time(double t, std::uint32_t& seconds, std::int32_t& milliseconds) {
    if (!(t > 0)) t = 0;
    if (t > 4294967295.0) t = 4294967295.0;
    double s = std::floor(t);
    seconds = static_cast<std::uint32_t>(s);
    milliseconds = static_cast<std::int32_t>(std::floor((t - s) * 1000.0));
}

}  // namespace

ocx_elt_site_trend::ocx_elt_site_trend(html_dyn_elt_ocx* owner) : ocx_elt_site_generic(owner) {
    adapter = multi_knv_archive::create();
    if (!adapter) throw std::bad_alloc();
}

ocx_elt_site_trend::~ocx_elt_site_trend() {
    ocx_elt_site_trend::release();
    adapter->Release();
    adapter = nullptr;
}

void ocx_elt_site_trend::release() {
    if (adapter) adapter->clear();
    ocx_elt_site_generic::release();
}

bool ocx_elt_site_trend::property_value(const char* name, anyval& out) {
    out.reset();
    if (!owner || !owner->processor) return false;
    evl_user_function* f = owner->find_property(name);
    return f && owner->processor->compute_expression(f, out, nullptr) && out;
}

bool ocx_elt_site_trend::int_property(const char* name, int& out) {
    anyval v;
    std::int32_t n;
    if (!property_value(name, v) || !v->get_int(n)) return false;
    out = n;
    return true;
}

bool ocx_elt_site_trend::color_property(const char* name, COLORREF& out) {
    anyval v;
    return property_value(name, v) && color_from_value(v, &out);
}

bool ocx_elt_site_trend::font_property(const char* name, LOGFONT& out) {
    anyval v;
    std::string text;
    if (!property_value(name, v) || v->type_code() != anyval_type_string || !v->to_text(text)) return false;
    return css_parse_font(text.c_str(), &out);
}

// Before every drawing: the control is tied to the adapter, then given its
// settings, its pens and the start of its span.
bool ocx_elt_site_trend::configure() {
    adapter->clear();
    if (!object) return false;
    com_ptr<ITrendSetup> setup = com_query<ITrendSetup>(object);
    if (!setup) return false;
    com_ptr<ITrendSource> source = com_query<ITrendSource>(object);
    if (!source) return false;

    // The control's interfaces are its maker's, and so is the meaning of some
    // of what it is driven with: ITrendSource slot 16 takes 1 here, and the
    // words at offsets 0 and 14 of its settings take 0x1000 and 0 (see
    // apply_settings). They are the values the control is set up with, and
    // nothing more of them is relied on.
    setup->SetChannelBrowser(adapter->browser_interface());
    source->SetChannelBrowser(adapter->browser_interface());
    source->SetArchive(adapter->archive_interface());
    source->Reserved16(1);

    const int dt = apply_settings(setup.get());
    if (!apply_pens(setup.get())) return false;
    apply_start_time(source.get(), dt);
    // The control may go on taking up what it was given after these calls
    // return; the pause leaves it that time before it is drawn. It blocks the
    // scheduler thread, which is writing the page. Fuzz builds (tests/fuzz)
    // take none: a page of many charts would run past the case's time-out.
#ifndef PW_FUZZ_NO_TREND_PAUSE
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
    return true;
}

// The settings record: what the control returns, with the template's
// properties over it. Gives DT, the span in seconds.
int ocx_elt_site_trend::apply_settings(ITrendSetup* setup) {
    trend_settings s;
    std::memset(&s, 0, sizeof s);
    setup->GetSettings(&s);
    s.word0 = 0x1000;
    s.grid_color = 0x808080;
    s.bgcolor = 0xFFFFFF;
    s.word14 = 0;
    int dt = 0;
    if (!int_property("DT", dt) || dt <= 0) dt = 60;
    s.dt = dt;
    int n = 0;
    if (int_property("TMARKS", n) && n >= 0) s.tmarks = static_cast<std::uint16_t>(n);
    if (int_property("TUNITS", n) && n >= 0) s.tunits = static_cast<std::uint16_t>(n);
    if (int_property("VMARKS", n) && n >= 0) s.vmarks = static_cast<std::uint16_t>(n);
    if (int_property("VDIGITS", n) && n >= 0) s.vdigits = static_cast<std::uint16_t>(n);
    if (int_property("VDIGITSDP", n) && n >= 0) s.vdigitsdp = static_cast<std::uint16_t>(n);
    COLORREF c;
    if (color_property("GRID_COLOR", c)) s.grid_color = c;
    if (int_property("GRID_STYLE", n) && n >= 0) s.grid_style = static_cast<std::uint16_t>(n);
    if (color_property("BGCOLOR", c)) s.bgcolor = c;
    s.flags = trend_flags_base;
    LOGFONT font;
    std::memcpy(&font, s.font, sizeof font);
    if (font_property("FONT", font)) std::memcpy(s.font, &font, sizeof font);
    if (s.tmarks > 0 || s.vmarks > 0) s.flags |= trend_flag_grid;
    if (s.tunits != 0xFFFF) s.flags |= trend_flag_time_labels;
    if (s.vdigits > 0) s.flags |= trend_flag_value_labels;
    setup->SetSettings(&s);
    return dt;
}

// The pens: one per channel reference of CHANNEL whose node has an archive
// that the adapter takes. False only when the pens find no memory.
bool ocx_elt_site_trend::apply_pens(ITrendSetup* setup) {
    anyval channel;
    property_value("CHANNEL", channel);
    int count = 0;
    if (channel) count = channel->get_vector() ? static_cast<int>(channel->get_vector()->size()) : 1;
    htdoc_generation_context* ctx = owner && owner->processor ? owner->processor->context : nullptr;
    auto* data = ctx ? dynamic_cast<knv_runtime_data_source*>(ctx->data_source) : nullptr;
    if (!data) count = 0;
    pen_values values;
    property_value("COLOR", values.color);
    property_value("LTYPE", values.ltype);
    property_value("LWIDTH", values.lwidth);
    property_value("MARK", values.mark);
    property_value("MINVAL", values.minval);
    property_value("MAXVAL", values.maxval);
    anyval lint;
    property_value("LINT", lint);
    if (owner && owner->find_property("LINT")) {
        std::int32_t v;
        values.stepped = !lint || !lint->get_int(v) || v == 0;
    }

    constexpr std::size_t stack_pens = 4096 / sizeof(trend_pen);
    trend_pen local[stack_pens];
    std::unique_ptr<trend_pen[]> heap;
    trend_pen* pens = local;
    if (std::size_t(count) > stack_pens) {
        heap.reset(new (std::nothrow) trend_pen[std::size_t(count)]);
        if (!heap) return false;
        pens = heap.get();
    }
    if (count > 0) std::memset(pens, 0, sizeof(trend_pen) * std::size_t(count));

    int filled = 0;
    for (int i = 0; i < count; ++i) {
        anyval item = channel->get_vector() ? list_item(channel, i) : channel;
        auto* ref = item ? dynamic_cast<knv_chan_ref*>(item.get()) : nullptr;
        if (ref && add_pen(*data, ref->address, values, i, pens[filled])) ++filled;
    }
    if (filled > 0) setup->SetPens(filled, pens);
    else setup->SetPens(0, nullptr);
    return true;
}

// Pen p for channel a, the CHANNEL index i; false (and p untouched) when a's
// node has no archive or the adapter refuses the channel.
bool ocx_elt_site_trend::add_pen(knv_runtime_data_source& data, const knv_chan_addr& a, const pen_values& values, int i,
                                 trend_pen& p) {
    IBwRegArchive* archive = data.node_archive(a.node);
    if (!archive) return false;
    com_ptr<IqvChBrowser> browser;
    com_ptr<IqvKNV> knv;
    if (IqvProjectNode* pn = data.project_node(a.node)) {
        browser = com_query<IqvChBrowser>(pn);
        if (browser) knv = com_query<IqvKNV>(browser.get());
    }
    std::int32_t merged = adapter->add_channel(archive, browser.get(), knv.get(), static_cast<std::uint16_t>(a.channel));
    if (merged < 0) return false;
    p.channel = merged;
    p.attribute = a.attribute;
    p.flags = trend_pen_flag_on;
    if (values.stepped) p.flags |= trend_pen_flag_stepped;
    if (a.type & 1) p.flags |= trend_pen_flag_integer;
    std::int32_t v;
    double d;
    if (anyval x = list_item(values.ltype, i); x && x->get_int(v)) p.ltype = static_cast<std::uint16_t>(v);
    if (anyval x = list_item(values.lwidth, i); x && x->get_int(v)) p.lwidth = static_cast<std::uint16_t>(v);
    if (anyval x = list_item(values.mark, i); x && x->get_int(v)) p.mark = static_cast<std::uint8_t>(v);
    if (anyval x = list_item(values.minval, i); x && x->get_double(d)) p.min_value = static_cast<float>(d);
    if (anyval x = list_item(values.maxval, i); x && x->get_double(d)) p.max_value = static_cast<float>(d);
    if (!(p.min_value < p.max_value)) {
        p.min_value = 0;
        p.max_value = 100;
    }
    COLORREF pc;
    if (color_from_value(list_item(values.color, i), &pc)) p.color = pc;
    return true;
}

// TIME, or DT seconds before the run time when TIME gives no time.
void ocx_elt_site_trend::apply_start_time(ITrendSource* source, int dt) {
    htdoc_generation_context* ctx = owner && owner->processor ? owner->processor->context : nullptr;
    double t = 0;
    anyval time;
    if (!property_value("TIME", time) || !time->get_double(t) || !(t > 0))
        t = double(ctx ? ctx->run_time : 0) - double(dt);
    std::uint32_t seconds;
    std::int32_t ms;
    split_start_time(t, seconds, ms);
    source->SetStartTime(seconds, ms);
}

namespace {
ocx_elt_site_generic* make_trend_site(html_dyn_elt_ocx* owner) { return new ocx_elt_site_trend(owner); }
}  // namespace

void ocx_register_trend_site() { ocx_register_site_class(CLSID_QvTrend, make_trend_site); }
