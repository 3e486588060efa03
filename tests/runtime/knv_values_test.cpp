/*
 * Checks the conversions between runtime data and the program's values: times, archive keys,
 * channel addresses, data values and fixed-width texts. The cases are mostly edges, such as the
 * last second that fits 32 bits or a text that fills its field. One rule runs through many of
 * them: the low ten bits of a milliseconds field hold the time, and the six above (0xFC00) belong
 * to the runtime and must not leak into a converted time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/knv_values.h"

namespace {
anyval num(double v) { return anyval_make_float(v); }
}  // namespace

TEST(KnvTime, FromValue) {
    // In 1.9996 the fraction is 999.6 ms, which rounds to 1000 and stays beside second 1, so a
    // caller can meet a milliseconds value of 1000.
    struct { anyval v; bool ok; std::uint32_t s; std::uint16_t ms; } cases[] = {
        {num(1.9996), true, 1, 1000},          // rounded, the seconds not carried
        {num(0.5), false, 0, 500},              // below one second: filled, but no time
        {num(1772355600.25), true, 1772355600, 250},
        {num(-1), false, 0, 0},
        {num(std::nan("")), false, 0, 0},
        {anyval_make_string("abc"), false, 0, 0},
        {anyval_make_string(" 12.5 "), true, 12, 500},
        {anyval_make_int(7), true, 7, 0},
        // Beyond the 32-bit seconds: refused instead of wrapping.
        {num(4294967296.0), false, 0, 0},
        {num(std::numeric_limits<double>::infinity()), false, 0, 0},
        {num(4294967295.5), true, 4294967295u, 500},
        {nullptr, false, 0, 0},
    };
    for (auto& c : cases) {
        // The nines show that a refused value still overwrites both fields.
        knv_time t{9, 9};
        EXPECT_EQ(knv_time_from_value(c.v.get(), &t), c.ok);
        EXPECT_EQ(t.seconds, c.s);
        EXPECT_EQ(t.milliseconds, c.ms);
    }
}

TEST(KnvTime, FromSecondsTruncatesAndRefusesNonTimes) {
    knv_time t;
    // The same 999.6 ms is cut to 999 here, where knv_time_from_value rounds it to 1000.
    EXPECT_TRUE(knv_time_from_seconds(1.9996, &t));
    EXPECT_EQ(t.seconds, 1u);
    EXPECT_EQ(t.milliseconds, 999);
    // Zero counts as no time, and 1e10 does not fit 32-bit seconds. The first turn starts with the
    // 1 left by the good call, so it shows that a refusal resets the seconds.
    for (double bad : {0.0, -0.5, std::nan(""), 1e10, -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(knv_time_from_seconds(bad, &t)) << bad;
        EXPECT_EQ(t.seconds, 0u);
    }
}

TEST(KnvTime, ToValueAndSecondsIgnoreTheRuntimesBits) {
    // Masking removes 0xFC00 and leaves 250 ms, so the time is 100.25 seconds. Unmasked, the field
    // would add more than a minute.
    knv_time t{100, static_cast<std::uint16_t>(0xFC00 | 250)};
    anyval v;
    ASSERT_TRUE(knv_time_to_value(&t, v));
    double d;
    v->get_double(d);
    EXPECT_DOUBLE_EQ(d, 100.25);
    ASSERT_TRUE(knv_time_to_seconds(&t, &d));
    EXPECT_DOUBLE_EQ(d, 100.25);
    // Seconds of 0 mean no time, whatever the milliseconds say. The value is still filled, with
    // 0.0, so v is not null after a refusal.
    knv_time none{0, 5};
    EXPECT_FALSE(knv_time_to_value(&none, v));
    ASSERT_TRUE(v);
    v->get_double(d);
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(knv_time_to_seconds(&none, &d));
}

TEST(KnvTime, FileTimes) {
    // 1970-01-01 00:00:00.000 as a FILETIME gives seconds 0 and true.
    std::uint64_t epoch = 116444736000000000ull;
    // A FILETIME holds 100 ns ticks since 1601 in two 32-bit halves: the cast keeps the low half
    // and the shift gives the high one.
    FILETIME ft{static_cast<DWORD>(epoch), static_cast<DWORD>(epoch >> 32)};
    knv_time t{5, 5};
    EXPECT_TRUE(filetime_to_time(&ft, &t));
    EXPECT_EQ(t.seconds, 0u);
    EXPECT_EQ(t.milliseconds, 0);
    // 10000 ticks are one millisecond, so this is the last millisecond before 1970.
    std::uint64_t before = epoch - 10000;
    ft = FILETIME{static_cast<DWORD>(before), static_cast<DWORD>(before >> 32)};
    EXPECT_FALSE(filetime_to_time(&ft, &t));
    // Past the 32-bit seconds: refused.
    std::uint64_t late = epoch + 4294967296ull * 10000000ull;
    ft = FILETIME{static_cast<DWORD>(late), static_cast<DWORD>(late >> 32)};
    EXPECT_FALSE(filetime_to_time(&ft, &t));

    for (knv_time in : {knv_time{1, 0}, knv_time{1772355600, 999}, knv_time{4294967295u, static_cast<std::uint16_t>(0xFC00 | 7)}}) {
        // The way there and back keeps the milliseconds but not the runtime's bits: 0xFC00 | 7
        // comes back as 7.
        ASSERT_TRUE(time_to_filetime(&in, &ft));
        ASSERT_TRUE(filetime_to_time(&ft, &t));
        EXPECT_EQ(t.seconds, in.seconds);
        EXPECT_EQ(t.milliseconds, in.milliseconds & knv_ms_mask);
    }
    knv_time none{0, 0};
    // The reverse direction refuses second 0, although filetime_to_time accepts the epoch. The
    // output is zeroed as well.
    EXPECT_FALSE(time_to_filetime(&none, &ft));
    EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u);
}

TEST(ArchiveKey, Successor) {
    // The two extra fields get fixed marks, so the checks below can tell that they pass into the
    // key unchanged.
    auto rec = [](std::uint32_t s, std::uint16_t ms, std::uint16_t ch, std::uint8_t flags) {
        knv_arc_record r{};
        r.seconds = s;
        r.milliseconds = ms;
        r.channel = ch;
        r.flags = flags;
        r.extra = 0x11;
        r.extra2 = 0x2222;
        return r;
    };
    // The key counts up like an odometer: attribute (the low six bits of flags, up to 63), then
    // channel, milliseconds and seconds. A part that is full returns to 0 and raises the next one.
    struct { knv_arc_record in; std::uint32_t s; std::uint16_t ms; std::uint16_t ch; std::uint8_t flags; } cases[] = {
        {rec(10, 5, 7, 0xC0 | 3), 10, 5, 7, 4},           // next attribute; 0x40 and 0x80 cleared
        {rec(10, 5, 7, 63), 10, 5, 8, 0},                  // next channel
        {rec(10, 5, 65535, 63), 10, 6, 0, 0},              // next millisecond
        {rec(10, 999, 65535, 63), 11, 0, 0, 0},            // the seconds carry
        {rec(10, 0xFC00 | 999, 65535, 63), 11, 0, 0, 0},   // the runtime's bits go with the key
    };
    for (auto& c : cases) {
        knv_arc_key k = next_archive_key(c.in);
        EXPECT_EQ(k.seconds, c.s);
        EXPECT_EQ(k.milliseconds, c.ms);
        EXPECT_EQ(k.channel, c.ch);
        EXPECT_EQ(k.flags, c.flags);
        EXPECT_EQ(k.extra, 0x11);
        EXPECT_EQ(k.extra2, 0x2222);
    }
    knv_arc_key k;
    EXPECT_FALSE(next_archive_key(rec(4294967295u, 999, 65535, 63), k)) << "nothing follows the largest key";
    knv_time t{4294967295u, 3};
    // A time in the last second that fits is left unchanged, here at 3 ms.
    advance_archive_time(&t);
    EXPECT_EQ(t.milliseconds, 3);
    // Unlike the key, the time keeps the runtime's bits: 41 becomes 42 and 0x8000 stays set.
    t = knv_time{8, static_cast<std::uint16_t>(0x8000 | 41)};
    advance_archive_time(&t);
    EXPECT_EQ(t.milliseconds, 0x8000 | 42);
}

TEST(ValueKinds, ReferencesAndValues) {
    // The code is node * 65536 + channel, with -1 taken as 65535. The object number is not part of
    // it, so object 3 on node 0 gives plain 65535.
    knv_chan_addr obj{0, 3, -1, 0, 0};
    EXPECT_EQ(knv_chan_addr_code(obj), 65535);
    knv_chan_addr ch{1, 0, 4, 2, 1};
    EXPECT_EQ(knv_chan_addr_code(ch), 65540);
    knv_chan_addr big{2, 5, -1, 0, 0};
    EXPECT_EQ(knv_chan_addr_code(big), 2 * 65536 + 65535);

    anyval empty = anyval::adopt(knv_chan_ref::create());
    std::int32_t i;
    empty->get_int(i);
    EXPECT_EQ(i, -1);
    rc_ptr<knv_chan_ref> ref = rc_ptr<knv_chan_ref>::adopt(knv_chan_ref::create(ch));

    // A float channel reads the current value's bytes as float32, even for an integer.
    std::uint8_t raw[4];
    std::int32_t seven = 7;
    // Copies the integer's bits unchanged. Read as float32 they are a tiny number near 1e-44,
    // which is why the first check expects anything but 7.
    std::memcpy(raw, &seven, 4);
    rc_ptr<knv_data_value_imp> v = rc_ptr<knv_data_value_imp>::adopt(knv_data_value_imp::create());
    knv_chan_ref* float_ref = knv_chan_ref::create(knv_chan_addr{0, 0, 3, 0, 0});
    v->set_from_current(float_ref, 100, 20, raw);
    EXPECT_NE(v->value, 7.0);
    // Attribute 45 is read as an integer even on a float channel, so the attribute has to be
    // looked at before the channel's type.
    float_ref->address.attribute = 45;
    v->set_from_current(float_ref, 100, 20, raw);
    EXPECT_EQ(v->value, 7.0);
    float_ref->release();
    v->set_from_current(ref.get(), 100, 20, raw);
    EXPECT_EQ(v->value, 7.0);

    anyval t;
    ASSERT_TRUE(v->time_value(t));
    double d;
    t->get_double(d);
    EXPECT_DOUBLE_EQ(d, 100.02);
    anyval r;
    v->channel_ref(r);
    r->get_int(i);
    // Node 1 and channel 4 come from the last reference set: 65536 + 4.
    EXPECT_EQ(i, 65540);

    knv_arc_record rec{};
    rec.seconds = 50;
    rec.milliseconds = 0xFC00 | 5;
    rec.channel = 9;
    rec.flags = 0x40 | 6;
    std::uint16_t u = 65000;
    std::memcpy(rec.value, &u, 2);
    // The record supplies channel and attribute, and the reference supplies the node. The flags
    // lose 0x40 and leave attribute 6, and 65000 would show as -536 if it were read as signed 16
    // bits.
    v->set_from_series_record(ref.get(), &rec);
    EXPECT_EQ(v->value, 65000.0);
    EXPECT_EQ(v->time.milliseconds, 5);
    EXPECT_EQ(v->address.channel, 9);
    EXPECT_EQ(v->address.attribute, 6);
    EXPECT_EQ(v->address.node, 1);
    v->clear();
    EXPECT_EQ(v->address.node, -1);
    EXPECT_FALSE(v->time_value(t));
    EXPECT_EQ(v->type_code(), anyval_type_float);
}

TEST(WideFields, AlwaysTerminatedWithinTheField) {
    char16_t field[6];
    // Non-zero filling makes a missing terminator visible. Of six units, five go to letters and
    // the last to the terminator.
    std::memset(field, 0xFF, sizeof field);
    copy_to_wide_field(field, "abcdefgh", 6);
    EXPECT_EQ(std::u16string(field), u"abcde");
    copy_to_wide_field(field, nullptr, 6);
    EXPECT_EQ(field[0], 0);
    copy_to_wide_field(field, "x", 0);  // no room: untouched
    EXPECT_EQ(field[0], 0);

    // A record's text that fills its field has no terminator; it ends at the field.
    knv_event_record r{};
    for (auto& c : r.text) c = u'x';
    // Bytes other than zero here would show up in the result if the read ran past the text into
    // this field.
    r.severity = 0x41414141;
    EXPECT_EQ(knv_event_field_text(r.text, 48), std::string(48, 'x'));
    const char16_t padded[] = u"Pump   ";
    // The length 7 covers four letters and three blanks; the blanks at the end are cut.
    EXPECT_EQ(knv_event_field_text(padded, 7), "Pump");
}
