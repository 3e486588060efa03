// What the node daemon and its client share: key successors, pages field by
// field, token files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "monitor/node/knv_wire.h"
#include "tests/support/temp_folder.h"

namespace {

// Exercises the record page format by round trips and by damage: records built with rec go through
// knv_page_put into a page, knv_page_get brings them back, and the two arrays are compared byte
// for byte. The larger refusal tests first read a good message, then spoil a copy of it in one
// place, so a refusal can be laid to that change. rec zeroes the fields it does not take, such as
// value, extra and extra2, and tests that need those set them afterwards. The random generators
// have fixed seeds, and token files are written to a temporary folder.
knv_arc_record rec(std::uint32_t s, std::uint16_t ms, std::uint16_t ch, std::uint8_t flags) {
    knv_arc_record r{};
    r.seconds = s;
    r.milliseconds = ms;
    r.channel = ch;
    r.flags = flags;
    return r;
}

TEST(NodeWire, KeySuccessorIsTheNextKeyInOrder) {
    // The low six bits of flags are the attribute, 0 to 63, and the flag 0x40 lies above them, so
    // 0x41 is attribute 1 with the flag. Milliseconds count in their low ten bits: 0xFC05 & 0x3FF
    // is 5, and 0x3FF is the value after which the carry goes on into the seconds.
    struct {
        knv_arc_record r, next;
    } cases[] = {
        {rec(10, 5, 3, 0x41), rec(10, 5, 3, 0x42)},        // attribute + 1, the integer flag kept
        {rec(10, 5, 3, 63), rec(10, 5, 4, 0)},             // past the last attribute: the next channel
        {rec(10, 5, 0xFFFF, 63), rec(10, 6, 0, 0)},        // past the last channel: the next millisecond
        {rec(10, 0x3FF, 0xFFFF, 63), rec(11, 0, 0, 0)},    // past the last millisecond: the next second
        {rec(10, 0xFC05, 3, 1), rec(10, 5, 3, 2)},         // the runtime's upper bits are not part of the key
    };
    for (auto& c : cases) {
        knv_arc_record n;
        ASSERT_TRUE(knv_key_successor(c.r, n));
        EXPECT_EQ(knv_arc_key_compare(n, c.next), 0) << n.seconds << " " << n.milliseconds << " " << n.channel << " " << int(n.flags);
        // Guards the table itself: a wrong expected record could still match a wrong result, but a
        // successor must also sort after its origin.
        EXPECT_GT(knv_arc_key_compare(n, c.r), 0);
    }
    knv_arc_record n;
    // With each part of the key at its largest, the carry runs out of the seconds. The function
    // then returns false rather than wrapping to the smallest key, which would start a reader
    // over.
    EXPECT_FALSE(knv_key_successor(rec(0xFFFFFFFFu, 0x3FF, 0xFFFF, 63), n)) << "nothing follows the largest key";
}

TEST(NodeWire, PagesGoFieldByFieldAndComeBackWhole) {
    std::vector<knv_arc_record> in(5);
    for (int i = 0; i < 5; ++i) {
        in[i] = rec(1700000000 + i, 0, 3, 0);
        float v = 1.5f * i;
        std::memcpy(in[i].value, &v, 4);
    }
    // One nonzero value among five records makes the whole field go as a list with an entry for
    // each record, hence the five entries of extra expected below against one for the constant
    // channel.
    in[2].extra = 9;
    in[4].extra2 = 0xBEEF;
    pagewell::knv::RecordPage page;
    knv_page_put(in.data(), 5, page);
    EXPECT_TRUE(page.milliseconds().empty()) << "a field of zeros stays off the wire";
    EXPECT_EQ(page.channel_size(), 1) << "a field that never changes goes once";
    EXPECT_EQ(page.extra_size(), 5);
    // An entry after the first is the difference from the record before it: 1700000003 -
    // 1700000002 is 1.
    EXPECT_EQ(page.seconds_step(3), 1u);
    std::vector<knv_arc_record> out(5);
    ASSERT_TRUE(knv_page_get(page, 5, out.data()));
    EXPECT_EQ(std::memcmp(in.data(), out.data(), sizeof(knv_arc_record) * 5), 0);

    EXPECT_FALSE(knv_page_get(page, 4, out.data())) << "more records than the caller has room for";
    page.mutable_extra()->RemoveLast();
    EXPECT_FALSE(knv_page_get(page, 5, out.data())) << "a list that does not match the count";
    // An empty list stands for a field of zeros, as with milliseconds above, so after this the
    // extra field is no reason to refuse. The refusal below then comes from the seconds, four
    // steps for five records.
    page.mutable_extra()->Clear();
    page.mutable_seconds_step()->RemoveLast();
    EXPECT_FALSE(knv_page_get(page, 5, out.data())) << "seconds missing";
}

// The compact form (steps as LEB128 bytes, a changing channel as two bytes a
// record) and the form of earlier daemons give back the same records, for
// pages where each field in turn changes, steps of every width among them.
TEST(NodeWire, BothFormsGiveBackTheSameRecords) {
    // The fixed seed gives the same pages on each run, so a failure reported by kind and count can
    // be repeated.
    std::mt19937 random(7);
    auto page_of = [&](int kind, int n) {
        std::vector<knv_arc_record> r(static_cast<std::size_t>(n));
        std::uint32_t s = 1700000000;
        for (int i = 0; i < n; ++i) {
            r[i] = rec(s, 0, 3, 0);
            switch (kind) {
            case 0: break;                                                          // nothing changes but the seconds
            case 1: r[i].channel = std::uint16_t(1 + i % 3); break;
            case 2: r[i].channel = std::uint16_t(random()); break;                  // both bytes of a channel
            case 3: r[i].milliseconds = std::uint16_t(random()); break;
            case 4: r[i].extra = std::uint8_t(random()); r[i].flags = std::uint8_t(random()); break;
            case 5: r[i].extra2 = std::uint16_t(random()); break;
            default: {
                // Kind 6: the four value bytes are a random pattern, not a meaningful float, and
                // the channel swings between its two extremes from one record to the next.
                std::uint32_t v = static_cast<std::uint32_t>(random());
                std::memcpy(r[i].value, &v, 4);
                r[i].channel = std::uint16_t(i % 2 ? 0xFFFF : 0);
            }
            }
            // Steps of 0, 1, 127, 128, 16384, 2^28 and 2^32 - 1 (a wrap), in turn.
            static const std::uint32_t steps[] = {0, 1, 127, 128, 16384, 1u << 28, 0xFFFFFFFFu};
            // The steps sit on the edges of LEB128 widths: 127 is the last one-byte number, 128
            // the first of two bytes, 16384 the first of three and 2^28 the first of five. Adding
            // 2^32 - 1 goes back one second by unsigned wrap. The sum takes effect in the next
            // record, so a page of 7 holds the first six steps and only the page of 1024 reaches
            // the wrap.
            s += steps[static_cast<std::size_t>(i) % 7];
        }
        return r;
    };
    for (int kind = 0; kind < 7; ++kind)
        for (int n : {1, 2, 7, 1024}) {
            std::vector<knv_arc_record> in = page_of(kind, n);
            pagewell::knv::RecordPage old_form, compact;
            knv_page_put(in.data(), n, old_form);
            // The last argument asks for the compact form; without it the page is built from
            // lists.
            knv_page_put(in.data(), n, compact, true);
            EXPECT_TRUE(old_form.seconds_steps().empty() && old_form.channels().empty()) << "earlier clients read only lists";
            EXPECT_EQ(compact.seconds_step_size(), 0);
            // A smaller size is claimed just where the channel varies and there are 7 or 1024
            // records; with a single record no field can change at all.
            if ((kind == 1 || kind == 2) && n > 2) {
                EXPECT_LT(compact.ByteSizeLong(), old_form.ByteSizeLong()) << kind;
            }
            // The reader is not told which form it gets. It has to find that out from the fields
            // that are filled.
            for (const auto* page : {&old_form, &compact}) {
                std::vector<knv_arc_record> out(static_cast<std::size_t>(n));
                ASSERT_TRUE(knv_page_get(*page, n, out.data())) << kind << " " << n;
                EXPECT_EQ(std::memcmp(in.data(), out.data(), sizeof(knv_arc_record) * static_cast<std::size_t>(n)), 0) << kind << " " << n;
            }
            // The daemon writes a message's pages straight in their wire form:
            // the bytes that the message's own serialization gives.
            for (bool form : {false, true}) {
                pagewell::knv::RecordPages message;
                *message.add_pages() = form ? compact : old_form;
                std::string bytes;
                for (auto [hr, status, records] : {std::tuple<HRESULT, int, int>{S_OK, 0, n}, {E_INVALIDARG, 2, 0}, {S_OK, 0, 0}}) {
                    // A protobuf message serializes the elements of a repeated field one after
                    // another, each with its tag and length, so entries written separately and
                    // joined must equal the whole message. size() has to be exact, since write()
                    // fills a buffer of just that length.
                    knv_page_entry entry(in.data(), records, hr, status, form);
                    std::string part(entry.size(), '\0');
                    entry.write(reinterpret_cast<unsigned char*>(part.data()));
                    bytes += part;
                }
                // A failed read, then the empty page after the last full one.
                pagewell::knv::RecordPage* failed = message.add_pages();
                failed->set_hr(E_INVALIDARG);
                failed->set_status(2);
                // A page with nothing set serializes to a tag and a length of zero, so the entry
                // for S_OK, status 0 and no records must have an empty body too.
                message.add_pages();
                EXPECT_EQ(bytes, message.SerializeAsString()) << kind << " " << n << " " << form;
            }
        }
}

// A compact page that does not hold together is refused whole, and no
// damage to its bytes reads past them.
TEST(NodeWire, CompactPagesThatDoNotHoldTogetherAreRefused) {
    // The steps are 1 (from zero), 199 and 1. 199 needs two LEB128 bytes: its low seven bits 0x47
    // with the continuation bit give 0xC7, and the rest is 0x01, hence 01 C7 01 01.
    knv_arc_record three[3] = {rec(1, 0, 1, 0), rec(200, 0, 2, 0), rec(201, 0, 1, 0)};
    pagewell::knv::RecordPage good;
    knv_page_put(three, 3, good, true);
    ASSERT_EQ(good.seconds_steps(), std::string("\x01\xC7\x01\x01", 4));
    ASSERT_EQ(good.channels().size(), 6u);
    knv_arc_record out[3];
    ASSERT_TRUE(knv_page_get(good, 3, out));
    // Two cases differ finely. In 80 80 80 80 10 the fifth byte adds 0x10 << 28, which is 2^32,
    // one past the range. The six bytes 81 80 80 80 80 00 decode to a mere 1, so they are refused
    // for their length and not their value. The explicit string lengths keep zero bytes inside the
    // strings.
    struct {
        const char* why;
        std::function<void(pagewell::knv::RecordPage&)> damage;
    } cases[] = {
        {"a step cut short", [](auto& p) { p.set_seconds_steps(std::string("\x01\xC7\x01\x81", 4)); }},
        {"a step fewer than records", [](auto& p) { p.set_seconds_steps(std::string("\x01\xC7\x01", 3)); }},
        {"bytes after the last step", [](auto& p) { p.set_seconds_steps(std::string("\x01\xC7\x01\x01\x00", 5)); }},
        {"a step wider than 32 bits", [](auto& p) { p.set_seconds_steps(std::string("\x01\x80\x80\x80\x80\x10\x01", 7)); }},
        {"a step of six bytes", [](auto& p) { p.set_seconds_steps(std::string("\x01\x81\x80\x80\x80\x80\x00\x01", 8)); }},
        {"steps in both forms", [](auto& p) { p.add_seconds_step(1); }},
        {"channels one byte short", [](auto& p) { p.mutable_channels()->pop_back(); }},
        {"channels in both forms", [](auto& p) { p.add_channel(1); }},
    };
    for (auto& c : cases) {
        // A fresh copy each time, so that damage does not add up from case to case.
        pagewell::knv::RecordPage bad = good;
        c.damage(bad);
        EXPECT_FALSE(knv_page_get(bad, 3, out)) << c.why;
    }
    // Bytes of every value in every place: the page is read or refused, within its bytes.
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        pagewell::knv::RecordPage p = good;
        std::string* target = round % 2 ? p.mutable_seconds_steps() : p.mutable_channels();
        // Every third round also changes the length, to 0 to 11 bytes. This comes before the fill
        // so that added bytes are random as well.
        if (round % 3 == 0) target->resize(random() % 12);
        for (char& b : *target) b = static_cast<char>(random());
        // The result is ignored because random bytes may happen to form a valid page; the round
        // fails only if the call itself goes wrong, for example under a memory checker.
        knv_page_get(p, 3, out);
    }
}

// Every number of a message must fit the type it becomes; a number that
// does not is refused, never cut to its low bits.
TEST(NodeWire, NumbersThatDoNotFitTheirTypeAreRefused) {
    namespace pb = pagewell::knv;
    knv_value_request vr{};
    std::uint8_t status = 0;
    pb::ValueRequest v;
    // Channel, attribute and node are at the top of their types, so the limits themselves are
    // shown to pass before the numbers above them are refused.
    knv_value_request in{65535, 255, 255, {1, 2, 3, 4}, 0, nullptr};
    knv_to_message(in, 7, v);
    ASSERT_TRUE(knv_from_message(v, vr, status));
    EXPECT_EQ(vr.channel, 65535);
    EXPECT_EQ(vr.attribute, 255);
    EXPECT_EQ(vr.node, 255);
    EXPECT_EQ(std::memcmp(vr.value, in.value, 4), 0);
    EXPECT_EQ(status, 7);
    // Numbers of 2^32 and more are refused whole, not read as their low 32 bits.
    constexpr std::uint64_t wide = (std::uint64_t(1) << 32) + 3;
    // Cut to their type, these numbers would look valid: 65537 becomes channel 1, 257 becomes node
    // 1, and wide becomes 3. The unary plus turns each lambda into a plain function pointer, which
    // gives the list one element type.
    for (auto bad : {+[](pb::ValueRequest& m) { m.set_channel(65537); }, +[](pb::ValueRequest& m) { m.set_attribute(256); },
                     +[](pb::ValueRequest& m) { m.set_channel(wide); }, +[](pb::ValueRequest& m) { m.set_status(wide); },
                     +[](pb::ValueRequest& m) { m.set_node(257); }, +[](pb::ValueRequest& m) { m.set_status(256); }}) {
        pb::ValueRequest m = v;
        bad(m);
        EXPECT_FALSE(knv_from_message(m, vr, status)) << m.ShortDebugString();
    }

    knv_arc_record r{};
    pb::ArchiveRecord a;
    knv_to_message(rec(5, 999, 65535, 0x7F), a);
    ASSERT_TRUE(knv_from_message(a, r));
    for (auto bad : {+[](pb::ArchiveRecord& m) { m.set_channel(65539); }, +[](pb::ArchiveRecord& m) { m.set_milliseconds(65536); },
                     +[](pb::ArchiveRecord& m) { m.set_flags(256); }, +[](pb::ArchiveRecord& m) { m.set_extra(256); },
                     +[](pb::ArchiveRecord& m) { m.set_extra2(65536); }, +[](pb::ArchiveRecord& m) { m.set_channel(wide); }}) {
        pb::ArchiveRecord m = a;
        bad(m);
        EXPECT_FALSE(knv_from_message(m, r)) << m.ShortDebugString();
    }

    knv_time t{};
    pb::Time tm;
    tm.set_milliseconds(65536);
    EXPECT_FALSE(knv_from_message(tm, t));
    // Back in range, so that the next refusal is due to the seconds.
    tm.set_milliseconds(0);
    tm.set_seconds(wide);
    EXPECT_FALSE(knv_from_message(tm, t));
    std::vector<std::uint16_t> channels;
    google::protobuf::RepeatedField<std::uint64_t> list;
    list.Add(3);
    list.Add(65535);
    EXPECT_TRUE(knv_channels_from_message(list, channels));
    EXPECT_EQ(channels, (std::vector<std::uint16_t>{3, 65535}));
    list.Add(65536);
    EXPECT_FALSE(knv_channels_from_message(list, channels));
    // Replaces the 65536 at index 2, leaving wide as the one number out of range.
    list.Set(2, wide);
    EXPECT_FALSE(knv_channels_from_message(list, channels));
    std::vector<std::uint8_t> attrs;
    pb::AttrList al;
    al.add_attributes(255);
    EXPECT_TRUE(knv_attrs_from_message(al, attrs));
    al.add_attributes(256);
    EXPECT_FALSE(knv_attrs_from_message(al, attrs));

    pb::ServerInfo si;
    si.set_id(65536);
    knv_server_info sinfo{};
    EXPECT_FALSE(knv_from_message(si, sinfo));
    pb::ChannelInfo ci;
    ci.set_channel(65536);
    knv_channel_info cinfo{};
    EXPECT_FALSE(knv_from_message(ci, cinfo));
    pb::EventFilter ef;
    ef.set_flags(65536);
    knv_event_filter filter{};
    EXPECT_FALSE(knv_from_message(ef, filter));
    ef.set_flags(0);
    // 2^31 is one more than the largest signed 32-bit number.
    ef.set_min_severity(std::int64_t(1) << 31);
    EXPECT_FALSE(knv_from_message(ef, filter));
    pb::EventRecord er;
    er.set_type(65536);
    knv_event_record event{};
    EXPECT_FALSE(knv_from_message(er, event));

    // A page whose channel list holds a number past 16 bits does not hold together.
    knv_arc_record two[2] = {rec(1, 0, 1, 0), rec(2, 0, 2, 0)};
    pb::RecordPage page;
    knv_page_put(two, 2, page);
    knv_arc_record out[2];
    ASSERT_TRUE(knv_page_get(page, 2, out));
    // The two records differ in channel, so the list has an entry at index 1 to overwrite. The low
    // 16 bits of 65538 are 2, the channel already there, so a reader that cut the number would
    // return the right records and hide the error.
    page.set_channel(1, 65538);
    EXPECT_FALSE(knv_page_get(page, 2, out));
    pb::RecordPage stepped;
    knv_page_put(two, 2, stepped);
    stepped.set_seconds_step(1, wide);
    EXPECT_FALSE(knv_page_get(stepped, 2, out)) << "a step is a 32-bit difference";
}

TEST(NodeWire, TokenFilesMustBePrivateAndHoldOneLine) {
    temp_folder tmp;
    const std::string dir = tmp.path();
    // A row passes when group and others have no access and one line is left after trimming blanks
    // and line ends. The length limit lies between the rows of 15 and 16 characters. "\x01" "c" is
    // split because a hex escape would otherwise take in the c.
    struct {
        const char* text;
        mode_t mode;
        bool ok;
        const char* token;
    } cases[] = {
        {"abc-123-def-456-g\n", 0600, true, "abc-123-def-456-g"},
        {"  abc-123-def-456-g \r\n\r\n", 0400, true, "abc-123-def-456-g"},
        {"abc-123-def-456-g\n", 0640, false, ""},
        {"abc-123-def-456-g\n", 0604, false, ""},
        {"abc-123-def-456-g\n", 0620, false, ""},   // others may replace it
        {"abc-123-def-456-g\n", 0602, false, ""},
        {"0123456789abcdef\n", 0600, true, "0123456789abcdef"},
        {"0123456789abcde\n", 0600, false, ""},      // too short to be a secret
        {"x\n", 0600, false, ""},
        {"\n \n", 0600, false, ""},
        {"abc-123-def-456-g\ndef\n", 0600, false, ""},
        {"abc-123-def-456-g\x01" "c\n", 0600, false, ""},
    };
    for (auto& c : cases) {
        std::string path = dir + "/t";
        // A file left with mode 0400 by an earlier row could not be opened for writing by an
        // ordinary user.
        std::filesystem::remove(path);
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the mode changes and the token is read.
        std::ofstream(path, std::ios::binary) << c.text;
        chmod(path.c_str(), c.mode);
        std::string token, error;
        EXPECT_EQ(knv_read_token_file(path, token, error), c.ok) << c.text << " " << error;
        EXPECT_EQ(token, c.token);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
    std::string token, error;
    // A token longer than a call's metadata can carry is refused with a clear reason.
    for (std::size_t size : {knv_token_max, knv_token_max + 1, std::size_t(9000)}) {
        std::string path = dir + "/long";
        // The newline does not count towards the limit: knv_token_max characters and a line end
        // are still accepted.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'k') << '\n';
        chmod(path.c_str(), 0600);
        EXPECT_EQ(knv_read_token_file(path, token, error), size <= knv_token_max) << size;
        if (size > knv_token_max) {
            EXPECT_NE(error.find("longer than a call can carry"), std::string::npos) << error;
        }
    }
    EXPECT_FALSE(knv_read_token_file(dir + "/missing", token, error));
    EXPECT_FALSE(knv_read_token_file(dir, token, error)) << "a folder";

    EXPECT_TRUE(knv_token_equal("abc", "abc"));
    EXPECT_FALSE(knv_token_equal("abc", "abd"));
    // A common prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(knv_token_equal("abc", "abcd"));
    EXPECT_FALSE(knv_token_equal("", "a"));
}

}  // namespace
