/*
 * Turns the fixed-layout records of the archive, events and current values into protobuf messages
 * and back, and holds the small rules both ends of the connection must agree on. Single records go
 * field by field, and each number narrowed on the way back is range-checked, so a conversion can
 * stop halfway and answer false. Pages of archive records take a faster path: the knv_page_entry
 * constructor measures the encoded page and decides per column whether it is left out, sent once
 * or sent per record, then write() emits exactly that many bytes by hand. knv_page_get reverses
 * this, checking the shape of the page before it touches the caller's records. The rest steps an
 * archive key to its successor and reads and compares the shared token.
 */
#include "monitor/node/knv_wire.h"

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/charset.h"
#include "platform/daemon/private_file.h"

namespace {

// Builds the number with shifts, lowest byte first, so the result is the same on a host of either
// byte order: the bytes 01 02 00 00 give 0x0201 = 513.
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
    // Clearing the whole field first gives a shorter text its terminator and leaves no old
    // characters behind it; a longer text is cut at size units by the copy below.
    std::memset(field, 0, size * sizeof(char16_t));
    std::memcpy(field, w.data(), std::min(size, w.size()) * sizeof(char16_t));
}

template <class T, class V>
bool fit(V v, T& out) {
    // When the value does not fit, out keeps what it held, which is why a failed conversion leaves
    // a record partly filled.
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
    // The chain stops at the first number that does not fit, and the fields after it are then not
    // written.
    return fit(m.milliseconds(), r.milliseconds) && fit(m.channel(), r.channel) && fit(m.extra(), r.extra) &&
           fit(m.flags(), r.flags) && fit(m.extra2(), r.extra2);
}

bool knv_from_message(const pagewell::knv::Time& m, knv_time& t) {
    return fit(m.seconds(), t.seconds) && fit(m.milliseconds(), t.milliseconds);
}

bool knv_attrs_from_message(const pagewell::knv::AttrList& m, std::vector<std::uint8_t>& out) {
    // Sized in full before the check, so after a false answer the vector has all its places but is
    // filled only up to the number that did not fit.
    out.resize(static_cast<std::size_t>(m.attributes_size()));
    for (int i = 0; i < m.attributes_size(); ++i)
        if (!fit(m.attributes(i), out[static_cast<std::size_t>(i)])) return false;
    return true;
}

bool knv_attr_list_from_message(const pagewell::knv::AttrList& m, std::vector<std::uint8_t>& numbers, knv_arc_attr_list& out) {
    // The count is tested first, so an oversized list is refused before numbers is resized for it.
    if (m.attributes_size() > knv_max_request_channels || !knv_attrs_from_message(m, numbers)) return false;
    out.count = static_cast<std::int32_t>(numbers.size());
    // out borrows the storage of numbers: the vector must outlive out and must not be resized
    // while out is in use.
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
    // The message has no place for the caller, so it is set to 0 here instead of keeping whatever
    // the record held.
    r.caller = 0;
    return fit(m.channel(), r.channel) && fit(m.attribute(), r.attribute) && fit(m.node(), r.node) && fit(m.status(), status);
}

namespace {
using column = google::protobuf::RepeatedField<std::uint32_t>;

// A record as two words, for one pass that finds the fields that change:
// seconds, milliseconds and channel; value, extra, flags and extra2.
inline void record_words(const knv_arc_record& r, std::uint64_t& w0, std::uint64_t& w1) {
    // Seconds take bits 0 to 31, milliseconds 32 to 47 and the channel 48 to 63. The shifts in the
    // knv_page_entry constructor take the words apart by this same layout, so the two must change
    // together.
    w0 = r.seconds | (std::uint64_t(r.milliseconds) << 32) | (std::uint64_t(r.channel) << 48);
    w1 = bytes_to_u32(r.value) | (std::uint64_t(r.extra) << 32) | (std::uint64_t(r.flags) << 40) | (std::uint64_t(r.extra2) << 48);
}

// No entry means the field is 0 in every record, one entry means all records share it, and n
// entries give one a record. Any other size would leave records without a value, or values without
// a record.
bool column_ok(const column& c, int n) { return c.size() <= 1 || c.size() == n; }

// Every entry fits the field's type.
bool column_fits(const column& c, std::uint32_t max) {
    for (std::uint32_t v : c)
        if (v > max) return false;
    return true;
}

// Bytes of v as a varint (LEB128).
inline std::size_t varint_size(std::uint64_t v) {
    // Each byte carries 7 bits: 127 takes one byte, 128 takes two and 16384 takes three.
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline unsigned char* put_varint(unsigned char* d, std::uint64_t v) {
    // Low 7 bits go first, with the top bit set on every byte but the last: 300 becomes AC 02.
    while (v >= 0x80) {
        *d++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    *d++ = static_cast<unsigned char>(v);
    return d;
}

// A length-delimited field: its tag and length.
inline unsigned char* put_head(unsigned char* d, int field, std::size_t length) {
    *d++ = static_cast<unsigned char>((field << 3) | 2);
    // The tag written above is a single byte, which holds for field numbers up to 15; a higher one
    // would need a varint tag here and in the sizes counted by field_size.
    return put_varint(d, length);
}

// An empty field costs nothing because write() leaves it out altogether. A field of 300 bytes
// costs 1 for the tag, 2 for the length and 300 for itself, 303 in all.
inline std::size_t field_size(std::size_t length) { return length ? 1 + varint_size(length) + length : 0; }

// The record's field of each column, by the column's place.
inline std::uint32_t column_field(const knv_arc_record& r, int column) {
    // The places 0 to 5 follow the order of f_milliseconds to f_extra2, so that write() can find a
    // column's field number by adding its place.
    switch (column) {
    case 0: return r.milliseconds;
    case 1: return r.channel;
    case 2: return bytes_to_u32(r.value);
    case 3: return r.extra;
    case 4: return r.flags;
    default: return r.extra2;
    }
}

// Fields of RecordPage.
enum page_field { f_hr = 1, f_status, f_count, f_seconds_step, f_milliseconds, f_channel, f_value, f_extra, f_flags, f_extra2,
                  // Numbered on from 1, so the six columns are fields 5 to 10 and the two compact
                  // lists are 11 and 12. Both the order and the lack of gaps matter to write().
                  f_seconds_steps, f_channels };

}  // namespace

// Keeps the pointer to the records, not a copy: they must stay alive and unchanged until write()
// is done, since the sizes and column choices made here are relied on there.
knv_page_entry::knv_page_entry(const knv_arc_record* r, int n, std::int64_t hr, std::int64_t status, bool compact)
    : r_(r), n_(n > 0 ? n : 0), hr_(hr), status_(status), compact_(compact) {
    if (n_ > 0) {
        // One pass finds the fields that change and the size of the steps.
        std::uint64_t first0, first1, diff0 = 0, diff1 = 0;
        record_words(r[0], first0, first1);
        std::uint32_t before = 0;
        std::size_t steps = 0;
        for (int i = 0; i < n; ++i) {
            std::uint64_t w0, w1;
            record_words(r[i], w0, w1);
            // A bit of diff stays set once any record differs from the first in it, so after the
            // loop a field whose bits are all clear is the same in every record.
            diff0 |= w0 ^ first0;
            diff1 |= w1 ^ first1;
            // Unsigned, so a time that goes back wraps: from 10 to 8 the step is 0xFFFFFFFE, and
            // the reader's 32-bit addition brings it back to 8. The first step counts from 0 and
            // is the full time.
            const std::uint32_t step = r[i].seconds - before;
            // The varint size of the step without a loop: one byte, and one more for each 7-bit
            // limit reached. A step of 1000 is above 1 << 7 only and counts 2.
            steps += 1 + (step >= 1u << 7) + (step >= 1u << 14) + (step >= 1u << 21) + (step >= 1u << 28);
            before = r[i].seconds;
        }
        steps_ = steps;
        // In the order of column_field: milliseconds, channel, value, extra, flags, extra2.
        const bool same[6] = {!((diff0 >> 32) & 0xFFFF), !(diff0 >> 48),          !(diff1 & 0xFFFFFFFF),
                              !((diff1 >> 32) & 0xFF),   !((diff1 >> 40) & 0xFF), !(diff1 >> 48)};
        for (int c = 0; c < 6; ++c) {
            firsts_[c] = column_field(r[0], c);
            // A field that never changes goes once, or not at all when it is 0, since the reader
            // takes a missing column as 0. With a single record nothing can change, so no column
            // is ever longer than one entry.
            columns_[c] = same[c] ? (firsts_[c] != 0 ? 1 : 0) : n_;
        }
        // In the compact form a changing channel moves from the column of 4 bytes a record to a
        // string of 2 bytes a record; the column is then emptied so that the channel is not sent
        // twice.
        wide_channels_ = compact && !same[1];
        if (wide_channels_) columns_[1] = 0;
    }
    // Must match write() byte for byte, as the caller gives it exactly size() bytes. The numbers
    // are left out when 0, and a negative hr or status counts as a 64-bit number, which takes 10
    // bytes.
    body_ = (hr_ ? 1 + varint_size(static_cast<std::uint64_t>(hr_)) : 0) +
            (status_ ? 1 + varint_size(static_cast<std::uint64_t>(status_)) : 0) + (n_ ? 1 + varint_size(std::uint64_t(n_)) : 0) +
            field_size(steps_);
    // Column entries have a fixed width of 4 bytes, so a column's length follows from its count
    // alone.
    for (int c = 0; c < 6; ++c) body_ += field_size(4 * std::size_t(columns_[c]));
    if (wide_channels_) body_ += field_size(2 * std::size_t(n_));
    // An entry goes even when it is empty (a page of no records, read well).
    size_ = 1 + varint_size(body_) + body_;
}

namespace {

// The seconds of n records as steps from the one before, a varint each
// (bytes of them in all): the first step in full, and when every other
// step is a byte, each in its place without a varint's test.
unsigned char* put_steps(unsigned char* __restrict d, const knv_arc_record* __restrict r, int n, std::size_t bytes) {
    unsigned char* const start = d;
    d = put_varint(d, r[0].seconds);
    // True only when each remaining step takes one byte, as none takes less. For the seconds 1000,
    // 1001, 1002 the total is 4 bytes, the first step takes 2, and the 2 left equal n - 1.
    if (bytes - std::size_t(d - start) == std::size_t(n - 1)) {
        for (int i = 1; i < n; ++i) d[i - 1] = static_cast<unsigned char>(r[i].seconds - r[i - 1].seconds);
        return d + (n - 1);
    }
    for (int i = 1; i < n; ++i) d = put_varint(d, r[i].seconds - r[i - 1].seconds);
    return d;
}

// One column of n records, 4 bytes a record.
template <int Column>
void put_column(unsigned char* __restrict d, const knv_arc_record* __restrict r, int n) {
    for (int i = 0; i < n; ++i) {
        // The value is already stored lowest byte first, so its bytes are copied as they are; the
        // other fields are widened to 32 bits.
        if constexpr (Column == 2)
            std::memcpy(d + 4 * i, r[i].value, 4);
        else
            u32_to_bytes(column_field(r[i], Column), d + 4 * i);
    }
}

unsigned char* put_number(unsigned char* d, int field, std::uint64_t v) {
    // Zero is left out, as the constructor counted it; protobuf reads a missing number as 0.
    if (!v) return d;
    *d++ = static_cast<unsigned char>(field << 3);
    return put_varint(d, v);
}

}  // namespace

// Locals only in the loops: the bytes written could otherwise be the entry's own.
void knv_page_entry::write(unsigned char* d) const {
    const knv_arc_record* const r = r_;
    const int n = n_;
    // Field 1 here is the page's place in RecordPages, not a field of the page. body_ is the
    // length after it and does not include this head.
    d = put_head(d, 1, body_);
    d = put_number(d, f_hr, static_cast<std::uint64_t>(hr_));
    d = put_number(d, f_status, static_cast<std::uint64_t>(status_));
    d = put_number(d, f_count, std::uint64_t(n));
    // The steps go either here as field 4 or, in the compact form, after the columns as field 11,
    // which keeps the fields in rising order. The bytes of the steps are the same in both; only
    // the field differs.
    if (!compact_ && steps_) d = put_steps(put_head(d, f_seconds_step, steps_), r, n, steps_);
    // One function per column, so the choice of field is made once a column and not again for
    // every record.
    static void (*const columns[6])(unsigned char*, const knv_arc_record*, int) = {
        &put_column<0>, &put_column<1>, &put_column<2>, &put_column<3>, &put_column<4>, &put_column<5>};
    for (int c = 0; c < 6; ++c) {
        const int k = columns_[c];
        if (!k) continue;
        d = put_head(d, f_milliseconds + c, 4 * std::size_t(k));
        // One entry stands for all the records and comes from the first one, kept by the
        // constructor. This also covers a page of one record.
        if (k == 1)
            u32_to_bytes(firsts_[c], d);
        else
            columns[c](d, r, n);
        d += 4 * std::size_t(k);
    }
    if (compact_ && steps_) d = put_steps(put_head(d, f_seconds_steps, steps_), r, n, steps_);
    if (wide_channels_) {
        d = put_head(d, f_channels, 2 * std::size_t(n));
        for (int i = 0; i < n; ++i) {
            // Low byte first, as put_record puts it together again: channel 258 goes as 02 01.
            d[2 * i] = static_cast<unsigned char>(r[i].channel);
            d[2 * i + 1] = static_cast<unsigned char>(r[i].channel >> 8);
        }
    }
}

void knv_page_put(const knv_arc_record* r, int n, pagewell::knv::RecordPage& page, bool compact) {
    // Built as an entry and parsed back, so the page layout is written in one place only. hr and
    // status are passed as 0 and so take no bytes.
    const knv_page_entry entry(r, n, 0, 0, compact);
    std::string bytes(entry.size(), '\0');
    entry.write(reinterpret_cast<unsigned char*>(bytes.data()));
    // The page after the entry's head (its tag and length in RecordPages).
    const std::size_t head = entry.size() - entry.body_size();
    // Parsing clears the page first, so the caller has to set its hr and status after this call,
    // not before.
    page.ParseFromArray(bytes.data() + head, static_cast<int>(entry.body_size()));
    page.set_count(n);
}

namespace {

// A column of one entry a record written into the records, a pass each.
template <class Set>
void get_column(const column& c, int n, knv_arc_record* out, Set set) {
    // Nothing to do for a column of no entry or one: the base record copied into every place
    // already carries it. A longer one has n entries, which knv_page_get has checked.
    if (c.size() <= 1) return;
    const std::uint32_t* v = c.data();
    for (int i = 0; i < n; ++i) set(out[i], v[i]);
}

// What the pass that writes every record's seconds also writes: the value
// when it changes (Values), the channel when it goes as two bytes (Wide).
struct per_record {
    // Read only by the Values variants; values and channels may point at nothing useful when their
    // variant is not chosen.
    const std::uint32_t* values;
    const unsigned char* channels;
};

template <bool Values, bool Wide>
inline void put_record(knv_arc_record& r, const knv_arc_record& base, std::uint32_t seconds, const per_record& p, std::size_t i) {
    // The whole base is copied first, so the lines below must come after it or they would be
    // overwritten.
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
        // The steps are OR-ed together and tested once at the end, which keeps the loop free of
        // branches. The price is that out has already been written when the answer is false.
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
        // A step below 128 is complete in its first byte and skips the inner loop.
        if (step & 0x80) {
            step &= 0x7F;
            for (int shift = 7;; shift += 7) {
                // Bytes two to five come at shifts 7, 14, 21 and 28; a sixth would come at 35 and
                // is refused, as is a number cut off by the end of the string.
                if (at == end || shift > 28) return false;
                const std::uint64_t b = *at++;
                step |= (b & 0x7F) << shift;
                if (!(b & 0x80)) break;
            }
            // Five bytes carry 35 bits, so the top three must be clear: FF FF FF FF 0F is the
            // largest step accepted, and a last byte of 1F is refused.
            if (step > 0xFFFFFFFFu) return false;
        }
        seconds += static_cast<std::uint32_t>(step);
        put_record<Values, Wide>(out[i], base, seconds, p, static_cast<std::size_t>(i));
    }
    // Bytes left over mean the list holds more than the page's count says.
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
    // The form is told from what the page holds, not from a flag. An empty page shows neither
    // string and passes as the plain form with no steps.
    const bool packed = !page.seconds_steps().empty(), wide = !page.channels().empty();
    // All checks of shape come before the first write to out, and the loops below rely on them for
    // their bounds. A page that mixes the two forms, with steps or channels in both, is refused as
    // well.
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
    // One of four ready-made loops is picked for the whole page, so no record has to test whether
    // its value or channel changes.
    const auto get = values ? (wide ? &get_seconds<true, true> : &get_seconds<true, false>)
                            : (wide ? &get_seconds<false, true> : &get_seconds<false, false>);
    const bool ok = get(page, packed, n, base, p, out);
    // A bad step is found only while records are being written, so out may be partly filled here
    // and must not be used.
    if (!ok) return false;
    get_column(page.milliseconds(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.milliseconds = static_cast<std::uint16_t>(v); });
    // Does nothing when the channels came as two bytes each, because the column was checked to be
    // empty in that case.
    get_column(page.channel(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.channel = static_cast<std::uint16_t>(v); });
    get_column(page.extra(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.extra = static_cast<std::uint8_t>(v); });
    get_column(page.flags(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.flags = static_cast<std::uint8_t>(v); });
    get_column(page.extra2(), n, out, [](knv_arc_record& r, std::uint32_t v) { r.extra2 = static_cast<std::uint16_t>(v); });
    return true;
}

void knv_to_message(const knv_event_record& r, pagewell::knv::EventRecord& m) {
    m.set_time(ft64(r.time));
    // Sizes are in char16_t units, not bytes, and have to match those in the conversion back.
    m.set_channel(field_to_text(r.channel, 42));
    m.set_text(field_to_text(r.text, 48));
    m.set_type(r.type);
    m.set_severity(r.severity);
    m.set_id(r.id);
}


bool knv_from_message(const pagewell::knv::EventRecord& m, knv_event_record& r) {
    // Clears the parts no field of the message fills, padding included, so no old memory stays in
    // the record.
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
    // Cleared first for the same reason as an event record; the masks are then filled with the
    // sizes used on the way out.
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
    // Sent as raw bytes at full length, zeros included, since its content is not interpreted here.
    m.set_rest(std::string(reinterpret_cast<const char*>(i.rest), sizeof i.rest));
}

bool knv_from_message(const pagewell::knv::ChannelInfo& m, knv_channel_info& i) {
    std::memset(&i, 0, sizeof i);
    text_to_field(m.name(), i.name, 13);
    // A shorter rest leaves zeros after it from the memset above, and a longer one is cut to the
    // field.
    std::memcpy(i.rest, m.rest().data(), std::min(m.rest().size(), sizeof i.rest));
    return fit(m.word0(), i.word0) && fit(m.channel(), i.channel) && fit(m.word30(), i.word30);
}


// Counts up like an odometer whose fastest wheel is the attribute in the flags, then the channel,
// the milliseconds and the seconds. Each wheel at its top goes back to 0 and carries: channel 7
// with the highest attribute is followed by channel 8 with attribute 0.
bool knv_key_successor(const knv_arc_record& r, knv_arc_record& next) {
    next = r;
    // Only the bits under the mask count as time; the others are dropped, or the carry below would
    // compare and raise the wrong number.
    next.milliseconds &= knv_ms_mask;
    unsigned a = r.flags & knv_arc_attr_mask;
    if (a < knv_arc_attr_mask) {
        // Only the attribute's bits change; the other flag bits are carried over from the record.
        next.flags = static_cast<std::uint8_t>((r.flags & ~knv_arc_attr_mask) | (a + 1));
        return true;
    }
    next.flags = static_cast<std::uint8_t>(r.flags & ~knv_arc_attr_mask);
    if (r.channel < 0xFFFF) {
        next.channel = static_cast<std::uint16_t>(r.channel + 1);
        return true;
    }
    next.channel = 0;
    // The milliseconds carry at the mask's largest value, not at 999, so no key that the field can
    // hold is skipped.
    if (next.milliseconds < knv_ms_mask) {
        ++next.milliseconds;
        return true;
    }
    // The largest key has no successor. next has already had its attribute and channel reset by
    // now, so it means nothing after a false answer.
    if (r.seconds == 0xFFFFFFFFu) return false;
    next.milliseconds = 0;
    ++next.seconds;
    return true;
}

bool knv_read_token_file(const std::string& path, std::string& token, std::string& error) {
    // Every failure below also leaves the token empty, so a caller cannot go on with a part of
    // one.
    token.clear();
    std::string text;
    if (!read_private_file(path, text, error)) return false;
    // One line; blanks and line ends around it are not part of the token.
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    // True for an empty file and for one of blanks alone.
    if (b == std::string::npos) {
        error = path + ": holds no token";
        return false;
    }
    token = text.substr(b, e - b + 1);
    // The length is taken after trimming, so blanks around the token do not help it reach the
    // minimum.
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
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned they fail the second. A space inside the token is allowed, a tab or line
        // break is not.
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
    // A difference in length is recorded at the start, since the loop pads the shorter token with
    // zeros and would take a token followed by a zero byte as equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered without leaving the loop, so each byte is visited whether or
        // not an earlier one differed.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// The setting belongs to Abseil as a whole, so it covers every absl::Mutex in the process that
// shares this copy of the library, not only those of gRPC.
void knv_no_lock_order_graph() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }
