// What the node daemon and its client share: key successors, pages field by
// field, token files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "monitor/node/knv_wire.h"

namespace {

// Checks key order, record pages and token files through the calls in knv_wire.h. Records made by
// rec, with the remaining fields zeroed, are packed by knv_page_put and unpacked by knv_page_get,
// and the result must match byte for byte; the same page is then damaged step by step and must be
// refused. The token test writes small files with chosen modes into a folder it makes and removes
// itself.
knv_arc_record rec(std::uint32_t s, std::uint16_t ms, std::uint16_t ch, std::uint8_t flags) {
    knv_arc_record r{};
    r.seconds = s;
    r.milliseconds = ms;
    r.channel = ch;
    r.flags = flags;
    return r;
}

TEST(NodeWire, KeySuccessorIsTheNextKeyInOrder) {
    // Each row crosses one carry: attribute after 63, channel after 0xFFFF, millisecond after
    // 0x3FF. In the last row 0xFC05 keeps only its low ten bits, 5, before the attribute goes from
    // 1 to 2.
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
        EXPECT_GT(knv_arc_key_compare(n, c.r), 0);
    }
    knv_arc_record n;
    EXPECT_FALSE(knv_key_successor(rec(0xFFFFFFFFu, 0x3FF, 0xFFFF, 63), n)) << "nothing follows the largest key";
}

TEST(NodeWire, PagesGoFieldByFieldAndComeBackWhole) {
    std::vector<knv_arc_record> in(5);
    for (int i = 0; i < 5; ++i) {
        in[i] = rec(1700000000 + i, 0, 3, 0);
        float v = 1.5f * i;
        std::memcpy(in[i].value, &v, 4);
    }
    // A single nonzero extra turns the field into a list of five entries, while the channel, 3
    // throughout, is sent once.
    in[2].extra = 9;
    in[4].extra2 = 0xBEEF;
    pagewell::knv::RecordPage page;
    knv_page_put(in.data(), 5, page);
    EXPECT_TRUE(page.milliseconds().empty()) << "a field of zeros stays off the wire";
    EXPECT_EQ(page.channel_size(), 1) << "a field that never changes goes once";
    EXPECT_EQ(page.extra_size(), 5);
    EXPECT_EQ(page.seconds_step(3), 1u);
    std::vector<knv_arc_record> out(5);
    ASSERT_TRUE(knv_page_get(page, 5, out.data()));
    EXPECT_EQ(std::memcmp(in.data(), out.data(), sizeof(knv_arc_record) * 5), 0);

    EXPECT_FALSE(knv_page_get(page, 4, out.data())) << "more records than the caller has room for";
    page.mutable_extra()->RemoveLast();
    EXPECT_FALSE(knv_page_get(page, 5, out.data())) << "a list that does not match the count";
    // Clearing the list makes extra a field of zeros, so the short list of seconds steps is what
    // the last check tests.
    page.mutable_extra()->Clear();
    page.mutable_seconds_step()->RemoveLast();
    EXPECT_FALSE(knv_page_get(page, 5, out.data())) << "seconds missing";
}

TEST(NodeWire, TokenFilesMustBePrivateAndHoldOneLine) {
    // mkdtemp writes the folder's name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pw-token-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    struct {
        const char* text;
        mode_t mode;
        bool ok;
        const char* token;
    } cases[] = {
        {"abc-123\n", 0600, true, "abc-123"},
        {"  abc-123 \r\n\r\n", 0400, true, "abc-123"},
        {"abc-123\n", 0640, false, ""},
        {"abc-123\n", 0604, false, ""},
        {"\n \n", 0600, false, ""},
        {"abc\ndef\n", 0600, false, ""},
        {"ab\x01" "c\n", 0600, false, ""},
    };
    for (auto& c : cases) {
        std::string path = dir + "/t";
        // Removing the old file lets a row follow one whose file was read-only.
        std::filesystem::remove(path);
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
    EXPECT_FALSE(knv_read_token_file(dir + "/missing", token, error));
    EXPECT_FALSE(knv_read_token_file(dir, token, error)) << "a folder";
    // The checks since the folder was made are EXPECTs, which do not leave the test on failure, so
    // this removal is still reached.
    std::filesystem::remove_all(dir);

    EXPECT_TRUE(knv_token_equal("abc", "abc"));
    EXPECT_FALSE(knv_token_equal("abc", "abd"));
    EXPECT_FALSE(knv_token_equal("abc", "abcd"));
    EXPECT_FALSE(knv_token_equal("", "a"));
}

}  // namespace
