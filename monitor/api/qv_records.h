// Records that travel through the runtime monitor's interfaces. Offsets and
// sizes are part of the interface; the records without pointers are checked
// below. All values are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

// The runtime's time stamp: seconds since 1970-01-01 UTC (0 = no time) and a
// word whose low 10 bits are milliseconds; the upper 6 bits are the runtime's.
struct knv_time {
    std::uint32_t seconds;
    std::uint16_t milliseconds;
};

constexpr std::uint16_t knv_ms_mask = 0x03FF;

// One archived value; also the start and end key of an archive read.
struct knv_arc_record {
    std::uint32_t seconds;
    std::uint16_t milliseconds;
    std::uint16_t channel;
    std::uint8_t value[4];   // float32, or with flag 0x40 an unsigned 16-bit integer in the low half
    std::uint8_t extra;      // carried over into a following key
    std::uint8_t flags;      // low 6 bits attribute; 0x40 integer value
    std::uint16_t extra2;    // carried over into a following key
};
using knv_arc_key = knv_arc_record;

constexpr std::uint8_t knv_arc_attr_mask = 0x3F;
constexpr std::uint8_t knv_arc_flag_integer = 0x40;

// The archive's key order: seconds, milliseconds (low 10 bits), channel,
// attribute (low 6 bits); -1, 0 or 1.
constexpr int knv_arc_key_compare(const knv_arc_record& a, const knv_arc_record& b) noexcept {
    if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
    unsigned am = a.milliseconds & knv_ms_mask, bm = b.milliseconds & knv_ms_mask;
    if (am != bm) return am < bm ? -1 : 1;
    if (a.channel != b.channel) return a.channel < b.channel ? -1 : 1;
    unsigned aa = a.flags & knv_arc_attr_mask, ba = b.flags & knv_arc_attr_mask;
    if (aa != ba) return aa < ba ? -1 : 1;
    return 0;
}
// The same order for sorts and searches.
constexpr bool knv_arc_key_less(const knv_arc_record& a, const knv_arc_record& b) noexcept { return knv_arc_key_compare(a, b) < 0; }

static_assert(sizeof(knv_arc_record) == 16);
static_assert(offsetof(knv_arc_record, channel) == 6);
static_assert(offsetof(knv_arc_record, value) == 8);
static_assert(offsetof(knv_arc_record, flags) == 13);
static_assert(offsetof(knv_arc_record, extra2) == 14);

// Channel list of an archive read: count numbers (a null list means every channel).
struct knv_arc_channel_list {
    std::int32_t count;
    const std::uint16_t* channels;
};

// Attribute list of an archive read: the attributes a record may have.
struct knv_arc_attr_list {
    std::int32_t count;
    const std::uint8_t* attributes;
    std::int32_t limit;     // 64
    std::int32_t reserved;  // 0
};

// One channel of a current-value read.
struct knv_value_request {
    std::uint16_t channel;
    std::uint8_t attribute;
    std::uint8_t node;
    std::uint8_t value[4];      // written by the runtime: float32 or 32-bit integer
    std::uint32_t caller;       // for the caller
    std::uint8_t* status;       // shared status byte, 0 before the call
};

// One entry of a node's event log.
struct knv_event_record {
    FILETIME time;
    std::uint8_t reserved1[8];
    char16_t channel[42];   // NUL-terminated within the field, trailing blanks not part of it
    char16_t text[48];      // NUL-terminated within the field, trailing blanks not part of it
    std::uint16_t type;
    std::uint8_t reserved2[2];
    std::int32_t severity;
    std::uint8_t reserved3[8];
    std::uint32_t id;       // the log's bookmark
};

static_assert(sizeof(knv_event_record) == 216);
static_assert(offsetof(knv_event_record, channel) == 16);
static_assert(offsetof(knv_event_record, text) == 100);
static_assert(offsetof(knv_event_record, type) == 196);
static_assert(offsetof(knv_event_record, severity) == 200);
static_assert(offsetof(knv_event_record, id) == 212);

constexpr std::uint16_t knv_filter_from = 2;
constexpr std::uint16_t knv_filter_to = 4;

// The filter of an event log; unused bytes are 0.
struct knv_event_filter {
    FILETIME from;
    FILETIME to;
    std::int32_t min_severity;
    std::int32_t max_severity;  // -1 = none
    std::uint16_t flags;
    char16_t channel_mask[14];
    char16_t code_mask[28];
    char16_t text_mask[48];
    std::uint8_t reserved[2];
};

static_assert(sizeof(knv_event_filter) == 208);
static_assert(offsetof(knv_event_filter, flags) == 24);
static_assert(offsetof(knv_event_filter, channel_mask) == 26);
static_assert(offsetof(knv_event_filter, code_mask) == 54);
static_assert(offsetof(knv_event_filter, text_mask) == 110);

// A server of the channel browser.
struct knv_server_info {
    char16_t name[20];
    std::uint16_t id;
};
static_assert(sizeof(knv_server_info) == 42);

// A channel of the channel browser; only the channel number is ours, the rest the runtime's.
struct knv_channel_info {
    std::uint16_t word0;
    char16_t name[13];
    std::uint16_t channel;
    std::uint16_t word30;
    std::uint8_t rest[12];
};
static_assert(sizeof(knv_channel_info) == 44);
static_assert(offsetof(knv_channel_info, channel) == 28);
static_assert(offsetof(knv_channel_info, word30) == 30);
