/*
 * Converts the runtime's records, time stamps and addresses into expression values and back. Times
 * pass between float seconds, seconds with milliseconds, and FILETIME, and most conversions treat
 * second 0 as no time. The millisecond field can carry further upper bits, so code that reads the
 * milliseconds masks them with knv_ms_mask. The archive key functions step past a record, and the
 * last two functions move text in and out of fixed wide fields.
 */
#include "runtime/knv_values.h"

#include <cmath>
#include <cstring>

#include "core/charset.h"

namespace {
constexpr double knv_epoch_limit = 4294967296.0;   // 2^32 seconds
// Seconds from 1601, where FILETIME starts, to 1970.
constexpr std::uint64_t filetime_epoch_seconds = 11644473600ull;
}  // namespace

// Node 2 with channel 5 gives 131077. Object and attribute are not included, so different
// addresses can share a code. The shift is done unsigned because the node may be negative.
std::int32_t knv_chan_addr_code(const knv_chan_addr& a) {
    std::uint32_t node = static_cast<std::uint32_t>(static_cast<std::int32_t>(a.node));
    return static_cast<std::int32_t>((node << 16) | static_cast<std::uint16_t>(a.channel));
}

knv_chan_ref* knv_chan_ref::create() { return rc_new<knv_chan_ref>(); }
knv_chan_ref* knv_chan_ref::create(const knv_chan_addr& a) { return rc_new<knv_chan_ref>(a); }

// -1 is also the code of a reset address, so value and address still agree.
void knv_chan_ref::clear() {
    address.reset();
    value = -1;
}

// Use this rather than writing address directly, or the integer value would keep the old code.
void knv_chan_ref::set_address(const knv_chan_addr& a) {
    address = a;
    value = knv_chan_addr_code(a);
}

knv_data_value_imp* knv_data_value_imp::create() { return rc_new<knv_data_value_imp>(); }

void knv_data_value_imp::clear() {
    value = 0.0;
    time = knv_time{0, 0};
    address.reset();
}

bool knv_data_value_imp::time_value(anyval& out) { return knv_time_to_value(&time, out); }

void knv_data_value_imp::channel_ref(anyval& out) { out.attach(knv_chan_ref::create(address)); }

void knv_data_value_imp::set_from_record(const knv_chan_ref* ref, const knv_arc_record* record) {
    value = knv_arc_record_value(*record);
    time.seconds = record->seconds;
    time.milliseconds = static_cast<std::uint16_t>(record->milliseconds & knv_ms_mask);
    if (ref)
        address = ref->address;
    else
        address.reset();
}

// The order matters: set_from_record overwrites the whole address, so the record's channel and
// attribute go in afterwards. Node, object and type remain those of ref.
void knv_data_value_imp::set_from_series_record(const knv_chan_ref* ref, const knv_arc_record* record) {
    set_from_record(ref, record);
    address.channel = static_cast<std::int16_t>(record->channel);
    address.attribute = static_cast<std::uint8_t>(record->flags & knv_arc_attr_mask);
}

void knv_data_value_imp::set_from_current(const knv_chan_ref* ref, std::uint32_t seconds, std::uint16_t milliseconds,
                                          const std::uint8_t raw[4]) {
    if (ref)
        address = ref->address;
    else
        address.reset();
    // The address must be set by now, since it selects how the four bytes are read. Without a ref
    // it is reset and they are a float: 00 00 80 3F gives 1.0, where the integer reading gives
    // 1065353216.
    if (address.attribute == 45 || (address.type & 1)) {
        std::int32_t i;
        std::memcpy(&i, raw, 4);
        value = i;
    } else {
        float f;
        std::memcpy(&f, raw, 4);
        value = f;
    }
    time.seconds = seconds;
    time.milliseconds = milliseconds;
}

knv_event_ref* knv_event_ref::create() { return rc_new<knv_event_ref>(); }

void knv_event_ref::clear() {
    address.reset();
    type = 0;
    severity = 0;
    time = 0.0;
    value.clear();
}

// out receives a float in either case, so a caller that ignores the result sees 0.0 for no time.
bool knv_time_to_value(const knv_time* t, anyval& out) {
    if (!t || t->seconds == 0) {
        out.attach(rc_new<anyval_imp_float>(0.0));
        return false;
    }
    out.attach(rc_new<anyval_imp_float>(t->seconds + (t->milliseconds & knv_ms_mask) / 1000.0));
    return true;
}

bool knv_time_from_value(anyval_imp* value, knv_time* out) {
    *out = knv_time{0, 0};
    double v;
    // NaN needs its own test because both range comparisons are false for it, and converting it to
    // an integer is undefined.
    if (!value || !value->get_double(v) || std::isnan(v) || v < 0 || v >= knv_epoch_limit) return false;
    double whole = std::floor(v);
    out->seconds = static_cast<std::uint32_t>(whole);
    // Rounded, so 1.9996 gives 1000 ms without carrying into the seconds.
    out->milliseconds = static_cast<std::uint16_t>(std::floor((v - whole) * 1000.0 + 0.5));
    // A value such as 0.5 returns false although out then holds 500 ms.
    return out->seconds != 0;
}

// Differs from knv_time_from_value in two ways: milliseconds are cut off, so 1.9996 gives 999, and
// a fraction below one second such as 0.5 succeeds.
bool knv_time_from_seconds(double v, knv_time* out) {
    *out = knv_time{0, 0};
    if (v == 0.0 || std::isnan(v) || v < 0 || v >= knv_epoch_limit) return false;
    double whole = std::floor(v);
    out->seconds = static_cast<std::uint32_t>(whole);
    out->milliseconds = static_cast<std::uint16_t>(std::floor((v - whole) * 1000.0));
    return true;
}

bool knv_time_to_seconds(const knv_time* t, double* out) {
    if (!t || t->seconds == 0) {
        *out = 0.0;
        return false;
    }
    *out = t->seconds + (t->milliseconds & knv_ms_mask) * 0.001;
    return true;
}

bool time_to_filetime(const knv_time* t, FILETIME* out) {
    *out = FILETIME{0, 0};
    if (!t || t->seconds == 0) return false;
    // FILETIME counts units of 100 ns, hence 10000 per millisecond. Even the largest 32-bit second
    // stays far below the 64-bit limit.
    std::uint64_t v = ((std::uint64_t(t->seconds) + filetime_epoch_seconds) * 1000u + (t->milliseconds & knv_ms_mask)) * 10000u;
    out->dwLowDateTime = static_cast<DWORD>(v);
    out->dwHighDateTime = static_cast<DWORD>(v >> 32);
    return true;
}

// Anything finer than a millisecond is dropped. Exactly 1970 succeeds with second 0, which
// knv_time_to_value then reports as no time.
bool filetime_to_time(const FILETIME* ft, knv_time* out) {
    *out = knv_time{0, 0};
    std::uint64_t v = (std::uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    std::uint64_t q = v / 10000u;
    std::uint64_t seconds = q / 1000u;
    if (seconds < filetime_epoch_seconds) return false;          // before 1970
    seconds -= filetime_epoch_seconds;
    if (seconds > 0xFFFFFFFFull) return false;                   // beyond the 32-bit seconds
    out->seconds = static_cast<std::uint32_t>(seconds);
    out->milliseconds = static_cast<std::uint16_t>(q % 1000u);
    return true;
}

// 999 ms or more moves to the next second at 0 ms. In the last representable second the time stays
// put, so a loop must not rely on it growing.
void advance_archive_time(knv_time* t) {
    if (t->seconds == 0xFFFFFFFFu) return;
    std::uint16_t high = t->milliseconds & static_cast<std::uint16_t>(~knv_ms_mask);
    if ((t->milliseconds & knv_ms_mask) >= 999) {
        t->seconds += 1;
        t->milliseconds = high;
    } else {
        t->milliseconds = static_cast<std::uint16_t>(high | ((t->milliseconds & knv_ms_mask) + 1));
    }
}

// Counts up like digits, with the attribute lowest, then the channel, then the time. Attribute 63
// on channel 5 is followed by attribute 0 on channel 6. Flag bits outside the attribute are
// dropped.
bool next_archive_key(const knv_arc_record& record, knv_arc_key& key) {
    key = record;
    key.milliseconds &= knv_ms_mask;
    unsigned a = record.flags & knv_arc_attr_mask;
    if (a < 63) {
        key.flags = static_cast<std::uint8_t>(a + 1);
        return true;
    }
    key.flags = 0;
    if (record.channel < 0xFFFF) {
        key.channel = static_cast<std::uint16_t>(record.channel + 1);
        return true;
    }
    key.channel = 0;
    knv_time t{key.seconds, key.milliseconds};
    // The time of the last second does not step, so nothing follows there.
    if (t.seconds == 0xFFFFFFFFu) {
        // Restores the fields already changed above, including the upper millisecond bits.
        key = record;
        return false;
    }
    advance_archive_time(&t);
    key.seconds = t.seconds;
    key.milliseconds = t.milliseconds;
    return true;
}

// Drops the end signal: after the largest key the record's own key comes back, so a loop that must
// stop there needs the other overload.
knv_arc_key next_archive_key(const knv_arc_record& record) {
    knv_arc_key key;
    next_archive_key(record, key);
    return key;
}

// size counts units including the terminator, so "abcdef" into 4 units becomes "abc". Units
// between the terminator and the last one keep their old content.
void copy_to_wide_field(char16_t* field, const char* text, int size) {
    if (!field || size <= 0) return;
    std::u16string w = narrow_to_wide(text ? text : "");
    std::size_t n = std::min<std::size_t>(w.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(field, w.data(), n * sizeof(char16_t));
    field[n] = 0;
    field[size - 1] = 0;
}

// A field filled to its end needs no terminator. Only spaces and tabs are trimmed, and a field of
// nothing else gives an empty string.
std::string knv_event_field_text(const char16_t* field, std::size_t units) {
    std::size_t n = 0;
    while (n < units && field[n]) ++n;
    while (n > 0 && (field[n - 1] == u' ' || field[n - 1] == u'\t')) --n;
    return wide_to_narrow(std::u16string_view(field, n));
}
