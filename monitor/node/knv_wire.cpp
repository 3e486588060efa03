#include "monitor/node/knv_wire.h"

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/charset.h"
#include "platform/daemon/private_file.h"

namespace {

std::uint32_t bytes_to_u32(const std::uint8_t b[4]) {
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

void u32_to_bytes(std::uint32_t v, std::uint8_t b[4]) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A field's text up to its terminator or its end.
std::string field_to_text(const char16_t* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n]) ++n;
    return wide_to_narrow(std::u16string_view(field, n));
}

// A text that fills the field keeps no terminator, as the runtime sends it.
void text_to_field(const std::string& text, char16_t* field, std::size_t size) {
    std::u16string w = narrow_to_wide(text);
    std::memset(field, 0, size * sizeof(char16_t));
    std::memcpy(field, w.data(), std::min(size, w.size()) * sizeof(char16_t));
}

template <class T, class V>
bool fit(V v, T& out) {
    return knv_fit(v, out);
}

std::uint64_t ft64(const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
FILETIME ft_of(std::uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

}  // namespace

void knv_to_message(const knv_arc_record& r, pagewell::knv::ArchiveRecord& m) {
    m.set_seconds(r.seconds);
    m.set_milliseconds(r.milliseconds);
    m.set_channel(r.channel);
    m.set_value(bytes_to_u32(r.value));
    m.set_extra(r.extra);
    m.set_flags(r.flags);
    m.set_extra2(r.extra2);
}

bool knv_from_message(const pagewell::knv::ArchiveRecord& m, knv_arc_record& r) {
    r.seconds = m.seconds();
    u32_to_bytes(m.value(), r.value);
    return fit(m.milliseconds(), r.milliseconds) && fit(m.channel(), r.channel) && fit(m.extra(), r.extra) &&
           fit(m.flags(), r.flags) && fit(m.extra2(), r.extra2);
}

bool knv_from_message(const pagewell::knv::Time& m, knv_time& t) {
    return fit(m.seconds(), t.seconds) && fit(m.milliseconds(), t.milliseconds);
}

bool knv_attrs_from_message(const pagewell::knv::AttrList& m, std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(m.attributes_size()));
    for (int i = 0; i < m.attributes_size(); ++i)
        if (!fit(m.attributes(i), out[static_cast<std::size_t>(i)])) return false;
    return true;
}

bool knv_attr_list_from_message(const pagewell::knv::AttrList& m, std::vector<std::uint8_t>& numbers, knv_arc_attr_list& out) {
    if (m.attributes_size() > knv_max_request_channels || !knv_attrs_from_message(m, numbers)) return false;
    out.count = static_cast<std::int32_t>(numbers.size());
    out.attributes = numbers.data();
    return fit(m.limit(), out.limit) && fit(m.reserved(), out.reserved);
}

void knv_to_message(const knv_arc_attr_list& a, pagewell::knv::AttrList& m) {
    for (int i = 0; i < a.count; ++i) m.add_attributes(a.attributes[i]);
    m.set_limit(a.limit);
    m.set_reserved(a.reserved);
}

bool knv_channels_from_message(const google::protobuf::RepeatedField<std::uint64_t>& m, std::vector<std::uint16_t>& out) {
    out.resize(static_cast<std::size_t>(m.size()));
    for (int i = 0; i < m.size(); ++i)
        if (!fit(m.Get(i), out[static_cast<std::size_t>(i)])) return false;
    return true;
}

void knv_to_message(const knv_value_request& r, std::uint8_t status, pagewell::knv::ValueRequest& m) {
    m.set_channel(r.channel);
    m.set_attribute(r.attribute);
    m.set_node(r.node);
    m.set_value(bytes_to_u32(r.value));
    m.set_status(status);
}

bool knv_from_message(const pagewell::knv::ValueRequest& m, knv_value_request& r, std::uint8_t& status) {
    u32_to_bytes(m.value(), r.value);
    r.caller = 0;
    return fit(m.channel(), r.channel) && fit(m.attribute(), r.attribute) && fit(m.node(), r.node) && fit(m.status(), status);
}

namespace {
using column = google::protobuf::RepeatedField<std::uint32_t>;

// A record as two words, for one pass that finds the fields that change:
// seconds, milliseconds and channel; value, extra, flags and extra2.
inline void record_words(const knv_arc_record& r, std::uint64_t& w0, std::uint64_t& w1) {
    w0 = r.seconds | (std::uint64_t(r.milliseconds) << 32) | (std::uint64_t(r.channel) << 48);
    w1 = bytes_to_u32(r.value) | (std::uint64_t(r.extra) << 32) | (std::uint64_t(r.flags) << 40) | (std::uint64_t(r.extra2) << 48);
}

// A field's list: nothing when it is 0 throughout, one entry when it never
// changes (same), else one entry a record.
template <class Field>
void put_column(column* c, const knv_arc_record* r, int n, bool same, Field field) {
    if (same) {
        if (std::uint32_t first = field(r[0]); first != 0) c->Add(first);
        return;
    }
    c->Resize(n, 0);
    std::uint32_t* d = c->mutable_data();
    for (int k = 0; k < n; ++k) d[k] = field(r[k]);
}

bool column_ok(const column& c, int n) { return c.size() <= 1 || c.size() == n; }

// Every entry fits the field's type.
bool column_fits(const column& c, std::uint32_t max) {
    for (std::uint32_t v : c)
        if (v > max) return false;
    return true;
}

// The steps as LEB128 numbers, one a record.
void put_steps(const knv_arc_record* r, int n, std::string& out) {
    out.resize(static_cast<std::size_t>(n) * 5);
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    std::uint32_t before = 0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t step = r[i].seconds - before;
        before = r[i].seconds;
        while (step >= 0x80) {
            *d++ = static_cast<unsigned char>(step | 0x80);
            step >>= 7;
        }
        *d++ = static_cast<unsigned char>(step);
    }
    out.resize(static_cast<std::size_t>(d - reinterpret_cast<unsigned char*>(out.data())));
}

}  // namespace

void knv_page_put(const knv_arc_record* r, int n, pagewell::knv::RecordPage& page, bool compact) {
    page.set_count(n);
    if (n == 0) return;
    std::uint64_t first0, first1, diff0 = 0, diff1 = 0;
    record_words(r[0], first0, first1);
    for (int i = 1; i < n; ++i) {
        std::uint64_t w0, w1;
        record_words(r[i], w0, w1);
        diff0 |= w0 ^ first0;
        diff1 |= w1 ^ first1;
    }
    if (compact) {
        put_steps(r, n, *page.mutable_seconds_steps());
    } else {
        auto* steps = page.mutable_seconds_step();
        steps->Resize(n, 0);
        std::uint64_t* d = steps->mutable_data();
        std::uint32_t before = 0;
        for (int i = 0; i < n; ++i) {
            d[i] = static_cast<std::uint32_t>(r[i].seconds - before);
            before = r[i].seconds;
        }
    }
    put_column(page.mutable_milliseconds(), r, n, !((diff0 >> 32) & 0xFFFF),
               [](const knv_arc_record& x) { return std::uint32_t(x.milliseconds); });
    const bool same_channel = !(diff0 >> 48);
    if (compact && !same_channel) {
        std::string& c = *page.mutable_channels();
        c.resize(static_cast<std::size_t>(n) * 2);
        auto* d = reinterpret_cast<unsigned char*>(c.data());
        for (int i = 0; i < n; ++i) {
            d[2 * i] = static_cast<unsigned char>(r[i].channel);
            d[2 * i + 1] = static_cast<unsigned char>(r[i].channel >> 8);
        }
    } else {
        put_column(page.mutable_channel(), r, n, same_channel, [](const knv_arc_record& x) { return std::uint32_t(x.channel); });
    }
    put_column(page.mutable_value(), r, n, !(diff1 & 0xFFFFFFFF), [](const knv_arc_record& x) { return bytes_to_u32(x.value); });
    put_column(page.mutable_extra(), r, n, !((diff1 >> 32) & 0xFF), [](const knv_arc_record& x) { return std::uint32_t(x.extra); });
    put_column(page.mutable_flags(), r, n, !((diff1 >> 40) & 0xFF), [](const knv_arc_record& x) { return std::uint32_t(x.flags); });
    put_column(page.mutable_extra2(), r, n, !(diff1 >> 48), [](const knv_arc_record& x) { return std::uint32_t(x.extra2); });
}

namespace {

// A column of one entry a record written into the records, a pass each.
template <class Set>
void get_column(const column& c, int n, knv_arc_record* out, Set set) {
    if (c.size() <= 1) return;
    const std::uint32_t* v = c.data();
    for (int i = 0; i < n; ++i) set(out[i], v[i]);
}

// What the pass that writes every record's seconds also writes: the value
// when it changes (Values), the channel when it goes as two bytes (Wide).
struct per_record {
    const std::uint32_t* values;
    const unsigned char* channels;
};

template <bool Values, bool Wide>
inline void put_record(knv_arc_record& r, const knv_arc_record& base, std::uint32_t seconds, const per_record& p, std::size_t i) {
    r = base;
    r.seconds = seconds;
    if constexpr (Values) u32_to_bytes(p.values[i], r.value);
    if constexpr (Wide) r.channel = static_cast<std::uint16_t>(p.channels[2 * i] | (p.channels[2 * i + 1] << 8));
}

// A page whose steps are a list of numbers; false for a step wider than 32 bits.
template <bool Values, bool Wide>
bool get_listed(const pagewell::knv::RecordPage& page, int n, const knv_arc_record& base, const per_record& p, knv_arc_record* out) {
    std::uint32_t seconds = 0;
    const std::uint64_t* steps = page.seconds_step().data();
    std::uint64_t wide = 0;
    for (int i = 0; i < n; ++i) {
        wide |= steps[i];
        seconds += static_cast<std::uint32_t>(steps[i]);
        put_record<Values, Wide>(out[i], base, seconds, p, static_cast<std::size_t>(i));
    }
    return wide <= 0xFFFFFFFFu;
}

// A page whose steps are LEB128 numbers: exactly one a record, each of 32
// bits at most, and nothing after the last.
template <bool Values, bool Wide>
bool get_packed(const std::string& bytes, int n, const knv_arc_record& base, const per_record& p, knv_arc_record* out) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = at + bytes.size();
    std::uint32_t seconds = 0;
    for (int i = 0; i < n; ++i) {
        if (at == end) return false;
        std::uint64_t step = *at++;
        if (step & 0x80) {
            step &= 0x7F;
            for (int shift = 7;; shift += 7) {
                if (at == end || shift > 28) return false;
                const std::uint64_t b = *at++;
                step |= (b & 0x7F) << shift;
                if (!(b & 0x80)) break;
            }
            if (step > 0xFFFFFFFFu) return false;
        }
        seconds += static_cast<std::uint32_t>(step);
        put_record<Values, Wide>(out[i], base, seconds, p, static_cast<std::size_t>(i));
    }
    return at == end;
}

template <bool Values, bool Wide>
bool get_seconds(const pagewell::knv::RecordPage& page, bool packed, int n, const knv_arc_record& base, const per_record& p,
                 knv_arc_record* out) {
    return packed ? get_packed<Values, Wide>(page.seconds_steps(), n, base, p, out) : get_listed<Values, Wide>(page, n, base, p, out);
}

}  // namespace

bool knv_page_get(const pagewell::knv::RecordPage& page, int max, knv_arc_record* out) {
    int n = page.count();
    const bool packed = !page.seconds_steps().empty(), wide = !page.channels().empty();
    if (n < 0 || n > max || (packed ? page.seconds_step_size() != 0 : page.seconds_step_size() != n) ||
        (wide && (page.channel_size() != 0 || page.channels().size() != 2 * static_cast<std::size_t>(n))) ||
        !column_ok(page.milliseconds(), n) || !column_ok(page.channel(), n) || !column_ok(page.value(), n) ||
        !column_ok(page.extra(), n) || !column_ok(page.flags(), n) || !column_ok(page.extra2(), n) ||
        !column_fits(page.milliseconds(), 0xFFFF) || !column_fits(page.channel(), 0xFFFF) || !column_fits(page.extra(), 0xFF) ||
        !column_fits(page.flags(), 0xFF) || !column_fits(page.extra2(), 0xFFFF))
        return false;
    if (n == 0) return true;
    // Every record starts as the fields that do not change and takes its
    // seconds, and its value and channel when they change, in one pass; a
    // pass more for each other field that changes.
    auto fixed = [](const column& c) { return c.size() == 1 ? c.Get(0) : 0u; };
    knv_arc_record base{};
    base.milliseconds = static_cast<std::uint16_t>(fixed(page.milliseconds()));
    base.channel = static_cast<std::uint16_t>(fixed(page.channel()));
    u32_to_bytes(fixed(page.value()), base.value);
    base.extra = static_cast<std::uint8_t>(fixed(page.extra()));
    base.flags = static_cast<std::uint8_t>(fixed(page.flags()));
    base.extra2 = static_cast<std::uint16_t>(fixed(page.extra2()));
    const bool values = page.value_size() > 1;
    const per_record p{page.value().data(), reinterpret_cast<const unsigned char*>(page.channels().data())};
    const auto get = values ? (wide ? &get_seconds<true, true> : &get_seconds<true, false>)
                            : (wide ? &get_seconds<false, true> : &get_seconds<false, false>);
    const bool ok = get(page, packed, n, base, p, out);
    if (!ok) return false;
    get_column(page.milliseconds(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.milliseconds = static_cast<std::uint16_t>(v); });
    get_column(page.channel(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.channel = static_cast<std::uint16_t>(v); });
    get_column(page.extra(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.extra = static_cast<std::uint8_t>(v); });
    get_column(page.flags(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.flags = static_cast<std::uint8_t>(v); });
    get_column(page.extra2(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.extra2 = static_cast<std::uint16_t>(v); });
    return true;
}

void knv_to_message(const knv_event_record& r, pagewell::knv::EventRecord& m) {
    m.set_time(ft64(r.time));
    m.set_channel(field_to_text(r.channel, 42));
    m.set_text(field_to_text(r.text, 48));
    m.set_type(r.type);
    m.set_severity(r.severity);
    m.set_id(r.id);
}


bool knv_from_message(const pagewell::knv::EventRecord& m, knv_event_record& r) {
    std::memset(&r, 0, sizeof r);
    r.time = ft_of(m.time());
    text_to_field(m.channel(), r.channel, 42);
    text_to_field(m.text(), r.text, 48);
    return fit(m.type(), r.type) && fit(m.severity(), r.severity) && fit(m.id(), r.id);
}

void knv_to_message(const knv_event_filter& f, pagewell::knv::EventFilter& m) {
    m.set_from(ft64(f.from));
    m.set_to(ft64(f.to));
    m.set_min_severity(f.min_severity);
    m.set_max_severity(f.max_severity);
    m.set_flags(f.flags);
    m.set_channel_mask(field_to_text(f.channel_mask, 14));
    m.set_code_mask(field_to_text(f.code_mask, 28));
    m.set_text_mask(field_to_text(f.text_mask, 48));
}

bool knv_from_message(const pagewell::knv::EventFilter& m, knv_event_filter& f) {
    std::memset(&f, 0, sizeof f);
    f.from = ft_of(m.from());
    f.to = ft_of(m.to());
    text_to_field(m.channel_mask(), f.channel_mask, 14);
    text_to_field(m.code_mask(), f.code_mask, 28);
    text_to_field(m.text_mask(), f.text_mask, 48);
    return fit(m.flags(), f.flags) && fit(m.min_severity(), f.min_severity) && fit(m.max_severity(), f.max_severity);
}

void knv_to_message(const knv_server_info& i, pagewell::knv::ServerInfo& m) {
    m.set_name(field_to_text(i.name, 20));
    m.set_id(i.id);
}

bool knv_from_message(const pagewell::knv::ServerInfo& m, knv_server_info& i) {
    text_to_field(m.name(), i.name, 20);
    return fit(m.id(), i.id);
}

void knv_to_message(const knv_channel_info& i, pagewell::knv::ChannelInfo& m) {
    m.set_word0(i.word0);
    m.set_name(field_to_text(i.name, 13));
    m.set_channel(i.channel);
    m.set_word30(i.word30);
    m.set_rest(std::string(reinterpret_cast<const char*>(i.rest), sizeof i.rest));
}

bool knv_from_message(const pagewell::knv::ChannelInfo& m, knv_channel_info& i) {
    std::memset(&i, 0, sizeof i);
    text_to_field(m.name(), i.name, 13);
    std::memcpy(i.rest, m.rest().data(), std::min(m.rest().size(), sizeof i.rest));
    return fit(m.word0(), i.word0) && fit(m.channel(), i.channel) && fit(m.word30(), i.word30);
}


bool knv_key_successor(const knv_arc_record& r, knv_arc_record& next) {
    next = r;
    next.milliseconds &= knv_ms_mask;
    unsigned a = r.flags & knv_arc_attr_mask;
    if (a < knv_arc_attr_mask) {
        next.flags = static_cast<std::uint8_t>((r.flags & ~knv_arc_attr_mask) | (a + 1));
        return true;
    }
    next.flags = static_cast<std::uint8_t>(r.flags & ~knv_arc_attr_mask);
    if (r.channel < 0xFFFF) {
        next.channel = static_cast<std::uint16_t>(r.channel + 1);
        return true;
    }
    next.channel = 0;
    if (next.milliseconds < knv_ms_mask) {
        ++next.milliseconds;
        return true;
    }
    if (r.seconds == 0xFFFFFFFFu) return false;
    next.milliseconds = 0;
    ++next.seconds;
    return true;
}

bool knv_read_token_file(const std::string& path, std::string& token, std::string& error) {
    token.clear();
    std::string text;
    if (!read_private_file(path, text, error)) return false;
    // One line; blanks and line ends around it are not part of the token.
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) {
        error = path + ": holds no token";
        return false;
    }
    token = text.substr(b, e - b + 1);
    if (token.size() < knv_token_min) {
        token.clear();
        error = path + ": the token must have at least " + std::to_string(knv_token_min) + " characters";
        return false;
    }
    if (token.size() > knv_token_max) {
        token.clear();
        error = path + ": the token is longer than a call can carry (at most " + std::to_string(knv_token_max) + " characters)";
        return false;
    }
    // It travels as a header value: printable ASCII only.
    for (char c : token) {
        if (c < 0x20 || c > 0x7E) {
            token.clear();
            error = path + ": the token must be one line of printable ASCII";
            return false;
        }
    }
    return true;
}

bool knv_token_equal(const std::string& a, const std::string& b) {
    std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

void knv_no_lock_order_graph() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }
