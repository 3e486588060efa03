// The runtime's time stamps, channel addresses and records, and the value
// kinds in which runtime data reach the expression language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/anyval.h"
#include "monitor/api/qv_records.h"

// knv_time, knv_arc_record (knv_arc_key), knv_arc_channel_list,
// knv_arc_attr_list, knv_value_request, knv_event_record and knv_event_filter
// are the records of the runtime's interfaces (monitor/api/qv_records.h).

struct knv_chan_addr {
    std::int16_t node = -1;
    std::int16_t object = 0;
    std::int16_t channel = -1;     // -1: the object itself
    std::uint8_t attribute = 0;
    std::uint8_t type = 0;         // bit 0: integer values

    void reset() { *this = knv_chan_addr{}; }
};

// The integer of a channel reference: node × 65536 OR the channel as unsigned 16 bits.
std::int32_t knv_chan_addr_code(const knv_chan_addr& a);

class knv_chan_ref : public anyval_imp_int {
public:
    knv_chan_ref() : anyval_imp_int(-1) {}
    explicit knv_chan_ref(const knv_chan_addr& a) : anyval_imp_int(knv_chan_addr_code(a)), address(a) {}
    static knv_chan_ref* create();
    static knv_chan_ref* create(const knv_chan_addr& a);
    void clear() override;
    void set_address(const knv_chan_addr& a);

    knv_chan_addr address;
};

class knv_data_value : public anyval_imp_float {
public:
    // The value's time as float seconds; false (and 0.0) when it has none.
    virtual bool time_value(anyval& out) = 0;
    // A new channel reference with the value's address.
    virtual void channel_ref(anyval& out) = 0;
};

class knv_data_value_imp : public knv_data_value {
public:
    knv_data_value_imp() { address.reset(); }
    static knv_data_value_imp* create();
    void clear() override;
    bool time_value(anyval& out) override;
    void channel_ref(anyval& out) override;

    void set_from_record(const knv_chan_ref* ref, const knv_arc_record* record);
    // As set_from_record; channel and attribute come from the record.
    void set_from_series_record(const knv_chan_ref* ref, const knv_arc_record* record);
    // Integer when the attribute is 45 or the channel type has bit 0, else float32.
    void set_from_current(const knv_chan_ref* ref, std::uint32_t seconds, std::uint16_t milliseconds, const std::uint8_t raw[4]);

    knv_time time{0, 0};
    knv_chan_addr address;
};

class knv_event_ref : public anyval_imp_string {
public:
    static knv_event_ref* create();
    void clear() override;

    knv_chan_addr address;
    std::int32_t type = 0;
    std::int32_t severity = 0;
    double time = 0.0;   // seconds since 1970 UTC
};

// The value of an archive record: its unsigned 16-bit integer with flag 0x40,
// else its float32. Inline: the statistics loops read every record through it.
inline double knv_arc_record_value(const knv_arc_record& r) {
    if (r.flags & knv_arc_flag_integer) {
        std::uint16_t u;
        std::memcpy(&u, r.value, 2);
        return u;
    }
    float f;
    std::memcpy(&f, r.value, 4);
    return f;
}

// Time conversions; seconds 0 means no time. Numbers that cannot be a time
// (negative, NaN, 2^32 seconds or more) are refused.
bool knv_time_to_value(const knv_time* t, anyval& out);
bool knv_time_from_value(anyval_imp* value, knv_time* out);
bool knv_time_from_seconds(double v, knv_time* out);
bool knv_time_to_seconds(const knv_time* t, double* out);
bool time_to_filetime(const knv_time* t, FILETIME* out);
bool filetime_to_time(const FILETIME* ft, knv_time* out);

// Steps a time by one millisecond, keeping the runtime's upper bits.
void advance_archive_time(knv_time* t);
// The smallest key after a record. False when the record has the largest key
// there is (no key follows it); the key is then the record's own.
bool next_archive_key(const knv_arc_record& record, knv_arc_key& key);
knv_arc_key next_archive_key(const knv_arc_record& record);

// Text into a fixed wide field of size units, always terminated within it.
void copy_to_wide_field(char16_t* field, const char* text, int size);

// A text field of an event record up to its terminator or the end of the
// field, whichever comes first, without trailing blanks, in narrow text.
std::string knv_event_field_text(const char16_t* field, std::size_t units);
