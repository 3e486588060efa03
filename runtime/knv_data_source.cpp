#include "runtime/knv_data_source.h"

#include <cmath>
#include <cstring>
#include <new>

#include "core/ascii.h"
#include "core/charset.h"
#include "monitor/api/qv_settings.h"
#include "platform/com/kernel.h"

namespace {

knv_arc_key key_from_time(const knv_time& t) {
    knv_arc_key k{};
    k.seconds = t.seconds;
    k.milliseconds = static_cast<std::uint16_t>(t.milliseconds & knv_ms_mask);
    return k;
}

// ms / 1000.0 for every 10-bit millisecond field, so the loops need no division.
struct ms_fractions {
    double f[1024];
};
constexpr ms_fractions make_ms_fractions() {
    ms_fractions t{};
    for (int i = 0; i < 1024; ++i) t.f[i] = i / 1000.0;
    return t;
}
constexpr ms_fractions ms_fraction_table = make_ms_fractions();

inline double seconds_of(std::uint32_t s, std::uint16_t ms) { return s + ms_fraction_table.f[ms & knv_ms_mask]; }

// The number a selection tests: the low 16 bits of the integer, or of the
// float truncated toward zero.
std::uint16_t selection_word(const std::uint8_t raw[4], bool integer) {
    if (integer) {
        std::uint32_t u;
        std::memcpy(&u, raw, 4);
        return static_cast<std::uint16_t>(u);
    }
    float f;
    std::memcpy(&f, raw, 4);
    double d = std::trunc(static_cast<double>(f));
    if (!std::isfinite(d)) return 0;
    // Through 64 bits so that the wrap of negative values is defined.
    long long v = std::fabs(d) < 9.0e18 ? static_cast<long long>(d) : 0;
    return static_cast<std::uint16_t>(static_cast<unsigned long long>(v));
}

struct select_rule {
    std::uint8_t attribute;
    int test;   // 0 always, 1 v = 0, 2 v != 0, 3 v >= 3, 4 v >= 5
};
constexpr select_rule select_rules[9] = {{0, 0}, {4, 1}, {4, 2}, {3, 2}, {3, 1}, {7, 1}, {7, 2}, {7, 3}, {7, 4}};

bool select_test(int test, std::uint16_t v) {
    switch (test) {
        case 1: return v == 0;
        case 2: return v != 0;
        case 3: return v >= 3;
        case 4: return v >= 5;
        default: return true;
    }
}

// Time-weighted step: the value pv held from p for d seconds, ending at t.
inline void add_interval(xfn_stat_accumulator* acc, double pv, double d, double t) {
    acc->sum += pv * d;
    acc->sum_sq += pv * pv * d;
    if (acc->count == 0 || pv > acc->maximum) {
        acc->maximum = pv;
        acc->time_max = t;
    }
    if (acc->count == 0 || pv < acc->minimum) {
        acc->minimum = pv;
        acc->time_min = t;
    }
    acc->count += d;
}

// Plain statistics of one page of records: the hot loop of long periods, with
// the sums in locals and the times taken only for a new extreme.
void add_plain_page(xfn_stat_accumulator& acc, const knv_arc_record* page, int n) {
    double count = acc.count, sum = acc.sum, sum_sq = acc.sum_sq;
    double maximum = acc.maximum, minimum = acc.minimum;
    for (int i = 0; i < n; ++i) {
        const knv_arc_record& r = page[i];
        double v = knv_arc_record_value(r);
        sum += v;
        sum_sq += v * v;
        if (count == 0 || v > maximum) {
            maximum = v;
            acc.time_max = seconds_of(r.seconds, r.milliseconds);
        }
        if (count == 0 || v < minimum) {
            minimum = v;
            acc.time_min = seconds_of(r.seconds, r.milliseconds);
        }
        count += 1;
    }
    acc.count = count;
    acc.sum = sum;
    acc.sum_sq = sum_sq;
    acc.maximum = maximum;
    acc.minimum = minimum;
}

// The value a time-weighted statistic holds and since when; unknown until
// the value at the start or the first record gives it.
struct held_value {
    double since;
    double value;
    bool known;
};

// Time-weighted statistics of one page: each value counts for the time it held.
void add_weighted_page(xfn_stat_accumulator& acc, held_value& held, const knv_arc_record* page, int n) {
    int i = 0;
    if (!held.known && n > 0) {
        held = {seconds_of(page[0].seconds, page[0].milliseconds), knv_arc_record_value(page[0]), true};
        i = 1;
    }
    xfn_stat_accumulator a = acc;
    for (; i < n; ++i) {
        const knv_arc_record& r = page[i];
        double t = seconds_of(r.seconds, r.milliseconds);
        add_interval(&a, held.value, t - held.since, t);
        held.since = t;
        held.value = knv_arc_record_value(r);
    }
    acc = a;
}

}  // namespace

bool is_local_host(const char* host) {
    if (!host || !*host) return true;
    char name[256];
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return false;
    name[sizeof name - 1] = 0;
    return ascii_equal_nocase(host, name);
}

// ---- knv_runtime_data_node ----

knv_runtime_data_node::~knv_runtime_data_node() {
    disconnect();
    page_.reset();
    if (project_node_) project_node_->Release();
}

void knv_runtime_data_node::init(int node, IUnknown* project_node, const knv_host_info* host) {
    disconnect();
    node_ = node;
    if (project_node_) {
        project_node_->Release();
        project_node_ = nullptr;
    }
    if (project_node) project_node->QueryInterface(IID_IqvProjectNode, reinterpret_cast<void**>(&project_node_));
    host_ = host ? *host : knv_host_info{};
}

void knv_runtime_data_node::reset_failed() {
    if (state_ != knv_node_failed) return;
    state_ = knv_node_untried;
    message_.clear();   // the failure it told of was reported with its run
}

bool knv_runtime_data_node::ensure_connected() {
    if (state_ == knv_node_connected) {
        com_take_error_text();   // a reason left by another node's call is not this node's
        return true;
    }
    if (state_ == knv_node_failed) return false;
    if (connect()) {
        state_ = knv_node_connected;
        return true;
    }
    disconnect();
    state_ = knv_node_failed;
    return false;
}

void knv_runtime_data_node::disconnect() {
    log_.reset();
    if (archive_) {
        IBwRegArchive* a = archive_;
        archive_ = nullptr;
        a->Release();
    }
    service_.release();
    state_ = knv_node_untried;
}

bool knv_runtime_data_node::connect() {
    disconnect();
    message_.clear();
    com_take_error_text();  // nothing left over from an earlier call
    HRESULT hr;
    if (is_local_host(host_.host.c_str())) {
        hr = service_.create_instance(CLSID_QvKNV, CLSCTX_SERVER, nullptr);
    } else {
        std::u16string name = narrow_to_wide(host_.host);
        if (name.size() > 254) name.resize(254);
        COSERVERINFO server{0, name.c_str(), nullptr, 0};
        hr = service_.create_remote(CLSID_QvKNV, &server, CLSCTX_REMOTE_SERVER, nullptr);
    }
    if (FAILED(hr) || !service_) {
        message_ = com_take_error_text();
        service_.release();
        return false;
    }
    if (!check_browser()) {
        service_.release();
        return false;
    }
    IUnknown* unk = nullptr;
    hr = service_->GetArchive(&unk);
    if (SUCCEEDED(hr) && unk) {
        unk->QueryInterface(IID_IBwRegArchive, reinterpret_cast<void**>(&archive_));
        unk->Release();
    } else if (FAILED(hr)) {
        // The node serves on without its archive; its archive reads fail.
        message_ = com_take_error_text();
    }
    log_.reset(knv_runtime_alarm_log::create());
    if (log_ && !log_->attach(service_.get())) {
        log_.reset();
        // The node serves on without its event log; its event reads fail.
        std::string why = com_take_error_text();
        if (!why.empty()) message_ = message_.empty() ? why : message_ + "; " + why;
    }
    return true;
}

bool knv_runtime_data_node::check_browser() {
    IqvChBrowser* browser = nullptr;
    if (FAILED(service_->QueryInterface(IID_IqvChBrowser, reinterpret_cast<void**>(&browser))) || !browser)
        return false;
    int count = 0;
    HRESULT hr = browser->GetServerCount(&count);
    browser->Release();
    return SUCCEEDED(hr) && count > 0;
}

void knv_runtime_data_node::check_result(HRESULT hr) {
    if (hr < 0) {
        // Why the call failed, when its server said why, is reported with the node.
        std::string why = com_take_error_text();
        if (!why.empty() && message_.find(why) == std::string::npos) message_ = message_.empty() ? why : message_ + "; " + why;
        disconnect();
        state_ = knv_node_failed;
    }
}

bool knv_runtime_data_node::ensure_page_buffer() {
    if (!page_) page_.reset(new (std::nothrow) knv_arc_record[knv_archive_page]);
    return page_ != nullptr;
}

bool knv_runtime_data_node::read_page(knv_arc_key* start, knv_arc_key* end, knv_arc_channel_list* channels,
                                      knv_arc_attr_list* attrs, int& n) {
    int status = 2;
    n = 0;
    HRESULT hr = archive_->ReadRecords(start, end, 0, channels, attrs, knv_archive_page, &n, page_.get(), &status);
    if (FAILED(hr) || status != 0) {
        check_result(hr);
        return false;
    }
    // A runtime that answers more than it was given room for has written past the page.
    return n >= 0 && n <= knv_archive_page;
}

bool knv_runtime_data_node::read_values_at(knv_chan_ref* const* refs, int count, const knv_time* t,
                                           const knv_time* x, anyval& out) {
    out.reset();
    if (!ensure_connected() || !archive_ || count < 0) return false;
    std::unique_ptr<WORD[]> channels(new (std::nothrow) WORD[count ? count : 1]);
    std::unique_ptr<std::uint8_t[]> attributes(new (std::nothrow) std::uint8_t[count ? count : 1]);
    std::unique_ptr<knv_arc_record[]> records(new (std::nothrow) knv_arc_record[count ? count : 1]());
    if (!channels || !attributes || !records) return false;
    for (int i = 0; i < count; ++i) {
        channels[i] = static_cast<WORD>(refs[i]->address.channel);
        attributes[i] = refs[i]->address.attribute;
    }
    knv_arc_attr_list attrs{count, attributes.get(), 64, 0};
    int status = 2;
    HRESULT hr = archive_->ReadValuesAt(*t, *x, count, channels.get(), 0, &attrs, records.get(), &status);
    if (FAILED(hr)) {
        check_result(hr);
        return false;
    }
    if (status != 0) return false;
    anyval result;
    anyval_set_vector(result, 0);
    anyval_vector& v = *result->get_vector();
    v.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        knv_data_value_imp* d = knv_data_value_imp::create();
        d->set_from_record(refs[i], &records[i]);
        v.push_back(anyval::adopt(d));
    }
    out = std::move(result);
    return true;
}

bool knv_runtime_data_node::read_series(knv_chan_ref* const* refs, int count, const knv_time* t1,
                                        const knv_time* t2, anyval& out) {
    out.reset();
    if (!ensure_connected() || !archive_ || count < 0) return false;
    if (!ensure_page_buffer()) return false;
    std::unique_ptr<std::uint16_t[]> channels(new (std::nothrow) std::uint16_t[count ? count : 1]);
    std::unique_ptr<std::uint8_t[]> attributes(new (std::nothrow) std::uint8_t[count ? count : 1]);
    if (!channels || !attributes) return false;
    for (int i = 0; i < count; ++i) {
        channels[i] = static_cast<std::uint16_t>(refs[i]->address.channel);
        attributes[i] = refs[i]->address.attribute;
    }
    knv_arc_channel_list chans{count, channels.get()};
    knv_arc_attr_list attrs{count, attributes.get(), 64, 0};
    knv_arc_key start = key_from_time(*t1);
    knv_arc_key end = key_from_time(*t2);
    anyval result;
    anyval_set_vector(result, 0);
    anyval_vector& v = *result->get_vector();
    const knv_chan_ref* first = count > 0 ? refs[0] : nullptr;
    for (;;) {
        int n = 0;
        if (!read_page(&start, &end, &chans, &attrs, n)) return false;
        for (int i = 0; i < n && v.size() < knv_series_limit; ++i) {
            knv_data_value_imp* d = knv_data_value_imp::create();
            d->set_from_series_record(first, &page_[i]);
            v.push_back(anyval::adopt(d));
        }
        if (n < knv_archive_page) break;
        // The largest key there is has no successor: the period ends there.
        if (!next_archive_key(page_[n - 1], start)) break;
    }
    out = std::move(result);
    return true;
}

bool knv_runtime_data_node::current_value(const knv_chan_ref* ref, anyval& out) {
    out.reset();
    if (!ensure_connected() || !service_) return false;
    std::uint8_t status = 0;
    knv_value_request request{static_cast<std::uint16_t>(ref->address.channel), ref->address.attribute, 0, {0, 0, 0, 0},
                              0, &status};
    DWORD seconds = 0;
    WORD ms = 0;
    HRESULT hr = service_->ReadCurrent(1, &request, &seconds, &ms);
    if (hr != 0) {
        check_result(hr);
        return false;
    }
    knv_data_value_imp* d = knv_data_value_imp::create();
    d->set_from_current(ref, seconds, ms, request.value);
    out.attach(d);
    return true;
}

bool knv_runtime_data_node::statistics(const knv_chan_ref* ref, const knv_time* t1, const knv_time* t2,
                                       bool time_weighted, xfn_stat_accumulator* acc) {
    if (!ensure_connected() || !archive_ || !ensure_page_buffer()) return false;
    std::uint16_t channel = static_cast<std::uint16_t>(ref->address.channel);
    std::uint8_t attribute = ref->address.attribute;
    knv_arc_channel_list chans{1, &channel};
    knv_arc_attr_list attrs{1, &attribute, 64, 0};
    knv_arc_key start = key_from_time(*t1);
    knv_arc_key end = key_from_time(*t2);
    held_value held{seconds_of(t1->seconds, t1->milliseconds), 0, false};
    if (time_weighted) {
        knv_arc_record at{};
        int status = 2;
        HRESULT hr = archive_->ReadValuesAt(*t1, knv_time{0, 0}, 1, &channel, 0, &attrs, &at, &status);
        if (FAILED(hr) || status != 0) {
            check_result(hr);
            return false;
        }
        if (at.seconds != 0) {
            held.value = knv_arc_record_value(at);
            held.known = true;
        }
    }
    for (;;) {
        int n = 0;
        if (!read_page(&start, &end, &chans, &attrs, n)) return false;
        const knv_arc_record* page = page_.get();
        if (time_weighted)
            add_weighted_page(*acc, held, page, n);
        else
            add_plain_page(*acc, page, n);
        if (n < knv_archive_page) break;
        if (!next_archive_key(page[n - 1], start)) break;
    }
    if (time_weighted && held.known) {
        double t = seconds_of(t2->seconds, t2->milliseconds);
        // A record after the end of the period must not take time off the sums.
        double d = t - held.since;
        if (d < 0) d = 0;
        add_interval(acc, held.value, d, t);
    }
    return true;
}

bool knv_runtime_data_node::select_channels(int object, int kind, anyval_vector& out) {
    if (!project_node_ || kind < 0 || kind > 8) return false;
    WORD o = static_cast<WORD>(object);
    int c = 0;
    if (FAILED(project_node_->GetChannelCount(o, &c))) c = 0;
    if (c < 0) c = 0;
    if (c > knv_object_channel_limit) return false;
    const select_rule rule = select_rules[kind];
    std::unique_ptr<knv_value_request[]> requests;
    if (kind != 0) {
        if (!ensure_connected() || !service_) return false;
        requests.reset(new (std::nothrow) knv_value_request[c ? c : 1]);
        if (!requests) return false;
        std::uint8_t status = 0;
        for (int i = 0; i < c; ++i) {
            int ch = -1;
            project_node_->GetChannel(o, i, &ch);
            requests[i] = knv_value_request{static_cast<std::uint16_t>(ch), rule.attribute, 0, {0, 0, 0, 0}, 0, &status};
        }
        DWORD seconds = 0;
        WORD ms = 0;
        HRESULT hr = service_->ReadCurrent(c, requests.get(), &seconds, &ms);
        if (hr != 0) {
            check_result(hr);
            return false;
        }
    }
    try {
        out.reserve(out.size() + static_cast<std::size_t>(c));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int i = 0; i < c; ++i) {
        int ch = -1;
        project_node_->GetChannel(o, i, &ch);
        BYTE type = 0;
        project_node_->GetChannelType(o, static_cast<WORD>(ch), &type);
        std::uint16_t v = kind == 0 ? 0 : selection_word(requests[i].value, (type & 1) != 0);
        if (!select_test(rule.test, v)) continue;
        knv_chan_addr a{static_cast<std::int16_t>(node_), static_cast<std::int16_t>(object),
                        static_cast<std::int16_t>(ch), 0, type};
        out.push_back(anyval::adopt(knv_chan_ref::create(a)));
    }
    return true;
}

void knv_runtime_data_node::make_event_ref(const knv_event_record& record, knv_event_ref* event) {
    event->value = knv_event_field_text(record.text, sizeof record.text / sizeof record.text[0]);
    knv_time t;
    double seconds = 0.0;
    if (!filetime_to_time(&record.time, &t) || !knv_time_to_seconds(&t, &seconds)) seconds = 0.0;
    event->time = seconds;
    event->type = record.type;
    event->severity = record.severity;
    int channel = -1;
    BYTE type = 0;
    if (project_node_) {
        std::string name = knv_event_field_text(record.channel, sizeof record.channel / sizeof record.channel[0]);
        BSTR b = SysAllocString(narrow_to_wide(name).c_str());
        int found = -1;
        if (SUCCEEDED(project_node_->FindChannel(b, 0, &found)) && found >= 0) channel = found;
        SysFreeString(b);
        if (channel >= 0) project_node_->GetChannelType(0, static_cast<WORD>(channel), &type);
    }
    event->address = knv_chan_addr{static_cast<std::int16_t>(node_), 0, static_cast<std::int16_t>(channel), 0, type};
}

bool knv_runtime_data_node::read_events(anyval_imp* filter, anyval& out) {
    out.reset();
    if (!ensure_connected() || !service_ || !project_node_ || !log_) return false;
    log_->restart();
    anyval result;
    anyval_set_vector(result, 0);
    anyval_vector& v = *result->get_vector();
    if (auto* f = dynamic_cast<knv_filter_ref*>(filter)) {
        knv_event_filter rec;
        std::memset(&rec, 0, sizeof rec);
        knv_time t;
        if (f->min_time > 0 && knv_time_from_seconds(f->min_time, &t)) {
            time_to_filetime(&t, &rec.from);
            rec.flags |= knv_filter_from;
        }
        if (f->max_time > 0 && knv_time_from_seconds(f->max_time, &t)) {
            time_to_filetime(&t, &rec.to);
            rec.flags |= knv_filter_to;
        }
        rec.min_severity = f->min_severity == -1 ? 0 : f->min_severity;
        rec.max_severity = f->max_severity;
        copy_to_wide_field(rec.channel_mask, f->channel_mask.c_str(), 14);
        copy_to_wide_field(rec.code_mask, f->code_mask.c_str(), 28);
        copy_to_wide_field(rec.text_mask, f->value.c_str(), 48);
        log_->set_filter(0, 1, &rec);
    } else {
        log_->set_filter(0, 0, nullptr);
    }
    constexpr int page_size = 128;
    std::unique_ptr<knv_event_record[]> page(new (std::nothrow) knv_event_record[page_size]);
    if (!page) return false;
    for (;;) {
        int r = log_->read(page_size, page.get());
        if (r < 0 || r > page_size) return false;
        if (r == 0) break;
        for (int i = 0; i < r; ++i) {
            knv_event_ref* e = knv_event_ref::create();
            make_event_ref(page[i], e);
            v.push_back(anyval::adopt(e));
        }
    }
    out = std::move(result);
    return true;
}

// ---- knv_runtime_data_source ----

knv_runtime_data_source::~knv_runtime_data_source() { detach(); }

void knv_runtime_data_source::new_node(rc_ptr<knv_data_node>& out) { out.attach(knv_runtime_data_node::create()); }

void knv_runtime_data_source::attach(knv_channel_map* channels, knv_host_map* hosts) {
    detach();
    if (!channels) return;
    channels_ = channels;
    hosts_ = hosts;
    int count = channels->node_count();
    // Node numbers travel as signed 16 bits.
    if (count < 0) count = 0;
    if (count > knv_project_map::max_nodes) count = knv_project_map::max_nodes;
    nodes_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        rc_ptr<knv_data_node> node;
        new_node(node);
        if (!node) continue;
        knv_host_info host;
        bool have_host = hosts && hosts->host_info(i, &host);
        node->init(i, channels->node_interface(i), have_host ? &host : nullptr);
        nodes_.push_back(std::move(node));
    }
}

void knv_runtime_data_source::detach() {
    disconnect_all();
    nodes_.clear();
    channels_ = nullptr;
    hosts_ = nullptr;
}

knv_data_node* knv_runtime_data_source::data_node(int node) {
    if (node < 0 || node >= static_cast<int>(nodes_.size())) return nullptr;
    return nodes_[static_cast<std::size_t>(node)].get();
}

IBwRegArchive* knv_runtime_data_source::node_archive(int node) {
    knv_data_node* n = data_node(node);
    return n ? n->archive() : nullptr;
}

IqvProjectNode* knv_runtime_data_source::project_node(int node) {
    return channels_ ? channels_->node_interface(node) : nullptr;
}

void knv_runtime_data_source::reset_failed_nodes() {
    for (auto& n : nodes_)
        if (n) n->reset_failed();
}

void knv_runtime_data_source::disconnect_all() {
    for (auto& n : nodes_)
        if (n) n->disconnect();
}

knv_node_state knv_runtime_data_source::node_state(int node) {
    knv_data_node* n = data_node(node);
    return n ? n->state() : knv_node_untried;
}

void knv_runtime_data_source::node_host(int node, std::string& out) {
    out.clear();
    if (knv_data_node* n = data_node(node)) n->host_name(out);
}

void knv_runtime_data_source::node_message(int node, std::string& out) {
    out.clear();
    if (knv_data_node* n = data_node(node)) n->message(out);
}

knv_data_node* knv_runtime_data_source::ref_node(anyval_imp* value, knv_chan_ref** ref) {
    auto* r = dynamic_cast<knv_chan_ref*>(value);
    if (ref) *ref = r;
    return r ? data_node(r->address.node) : nullptr;
}

bool knv_runtime_data_source::make_channel_ref(anyval_imp* channel, anyval_imp* attribute, anyval_imp* node,
                                               anyval_imp* object, anyval& out) {
    out.reset();
    if (!channels_) return false;
    int n = channels_->find_node(node);
    knv_data_node* dn = data_node(n);
    if (!dn) return false;
    dn->ensure_connected();   // the first channel named connects its node, or marks it failed
    knv_chan_addr a;
    if (!channels_->resolve_channel(n, object, channel, attribute, &a)) return false;
    out.attach(knv_chan_ref::create(a));
    return true;
}

bool knv_runtime_data_source::make_object_ref(anyval_imp* node, anyval_imp* object, anyval& out) {
    out.reset();
    if (!channels_) return false;
    int n = channels_->find_node(node);
    knv_data_node* dn = data_node(n);
    if (!dn) return false;
    dn->ensure_connected();
    int o = channels_->find_object(n, object);
    if (o < 0) return false;
    out.attach(knv_chan_ref::create(knv_chan_addr{static_cast<std::int16_t>(n), static_cast<std::int16_t>(o), -1, 0, 0}));
    return true;
}

bool knv_runtime_data_source::read_name(anyval_imp* ref, anyval& out, name_reader reader) {
    out.reset();
    auto* r = dynamic_cast<knv_chan_ref*>(ref);
    if (!r || !channels_) return false;
    std::string text;
    if (!(channels_->*reader)(&r->address, text)) return false;
    out = anyval_make_string(std::move(text));
    return true;
}

bool knv_runtime_data_source::channel_name(anyval_imp* ref, anyval& out) {
    return read_name(ref, out, &knv_channel_map::channel_name);
}
bool knv_runtime_data_source::node_name(anyval_imp* ref, anyval& out) {
    return read_name(ref, out, &knv_channel_map::node_name);
}
bool knv_runtime_data_source::object_name(anyval_imp* ref, anyval& out) {
    return read_name(ref, out, &knv_channel_map::object_name);
}
bool knv_runtime_data_source::attr_name(anyval_imp* ref, anyval& out) {
    return read_name(ref, out, &knv_channel_map::attr_name);
}
bool knv_runtime_data_source::channel_code(anyval_imp* ref, anyval& out) {
    return read_name(ref, out, &knv_channel_map::channel_code);
}
bool knv_runtime_data_source::channel_unit(anyval_imp* ref, anyval& out) {
    return read_name(ref, out, &knv_channel_map::channel_unit);
}

template <class Read>
bool knv_runtime_data_source::read_channels(anyval_imp* channels, anyval& out, bool single_must_be_one, Read read) {
    out.reset();
    knv_chan_ref* ref = nullptr;
    if (knv_data_node* node = ref_node(channels, &ref)) {
        anyval v;
        if (!read(node, &ref, 1, v)) return false;
        if (!single_must_be_one) {
            out = std::move(v);
            return true;
        }
        anyval_vector* vec = v ? v->get_vector() : nullptr;
        if (!vec || vec->size() != 1) return false;
        out = (*vec)[0];
        return true;
    }
    if (ref || !channels || channels->type_code() != anyval_type_vector) return false;
    anyval_vector* vec = channels->get_vector();
    if (!vec) return false;
    if (vec->empty()) {
        anyval_set_vector(out, 0);
        return true;
    }
    std::vector<knv_chan_ref*> refs;
    try {
        refs.reserve(vec->size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (anyval& e : *vec) {
        auto* r = dynamic_cast<knv_chan_ref*>(e.get());
        if (!r) return false;
        refs.push_back(r);
    }
    knv_data_node* node = data_node(refs[0]->address.node);
    if (!node) return false;
    for (knv_chan_ref* r : refs)
        if (r->address.node != refs[0]->address.node) return false;
    if (refs.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    return read(node, refs.data(), static_cast<int>(refs.size()), out);
}

bool knv_runtime_data_source::read_value_at(anyval_imp* channels, anyval_imp* t, anyval_imp* x, anyval& out) {
    out.reset();
    knv_time tt;
    if (!knv_time_from_value(t, &tt)) return false;
    knv_time xt{0, 0};
    if (x && !knv_time_from_value(x, &xt)) {
        double d;
        if (!x->get_double(d) || d != 0.0) return false;
        xt = knv_time{0, 0};
    }
    return read_channels(channels, out, true, [&](knv_data_node* node, knv_chan_ref* const* refs, int n, anyval& o) {
        return node->read_values_at(refs, n, &tt, &xt, o);
    });
}

bool knv_runtime_data_source::read_values_between(anyval_imp* channels, anyval_imp* t1, anyval_imp* t2, anyval& out) {
    out.reset();
    knv_time a, b;
    if (!knv_time_from_value(t1, &a) || !knv_time_from_value(t2, &b)) return false;
    return read_channels(channels, out, false, [&](knv_data_node* node, knv_chan_ref* const* refs, int n, anyval& o) {
        return node->read_series(refs, n, &a, &b, o);
    });
}

bool knv_runtime_data_source::current_value(anyval_imp* ref, anyval& out) {
    out.reset();
    knv_chan_ref* r = nullptr;
    knv_data_node* node = ref_node(ref, &r);
    return node && node->current_value(r, out);
}

bool knv_runtime_data_source::statistics(anyval_imp* ref, anyval_imp* t1, anyval_imp* t2, int mode,
                                         xfn_stat_accumulator* acc) {
    if (!acc) return false;
    *acc = xfn_stat_accumulator{};
    knv_chan_ref* r = nullptr;
    knv_data_node* node = ref_node(ref, &r);
    knv_time a, b;
    if (!node || !knv_time_from_value(t1, &a) || !knv_time_from_value(t2, &b)) return false;
    return node->statistics(r, &a, &b, mode != 0, acc);
}

bool knv_runtime_data_source::select_channels(anyval_imp* node, anyval_imp* object, anyval_imp* kind, anyval& out) {
    out.reset();
    std::int32_t k;
    if (!kind || !kind->get_int(k) || k < 0 || k > 8) return false;
    if (!channels_) return false;
    int n = channels_->find_node(node);
    knv_data_node* dn = data_node(n);
    if (!dn) return false;
    int o = channels_->find_object(n, object);
    if (o < 0) return false;
    anyval result;
    anyval_set_vector(result, 0);
    if (!dn->select_channels(o, k, *result->get_vector())) return false;
    out = std::move(result);
    return true;
}

bool knv_runtime_data_source::read_events(anyval_imp* node, anyval_imp* filter, anyval& out) {
    out.reset();
    if (!channels_) return false;
    knv_data_node* dn = data_node(channels_->find_node(node));
    return dn && dn->read_events(filter, out);
}
