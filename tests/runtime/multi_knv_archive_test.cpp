// The multi-node archive adapter against stand-in nodes (served as hosts in
// this process) and against scripted in-memory archives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "runtime/knv_values.h"
#include "runtime/multi_knv_archive.h"
#include "tests/support/memory_archive.h"
#include "tests/support/temp_folder.h"

namespace {

struct adapter_holder {
    multi_knv_archive* a = multi_knv_archive::create();
    ~adapter_holder() { a->Release(); }
    multi_knv_archive* operator->() const { return a; }
};

struct read_result {
    HRESULT hr;
    int status;
    std::vector<knv_arc_record> records;
};

// Every record from the start key on, in pages of `page`, each page asked from
// the key after the last record of the page before.
read_result read_all(multi_knv_archive* a, knv_arc_key start, knv_arc_key end, int page,
                     knv_arc_channel_list* list = nullptr, int* calls = nullptr) {
    read_result r{S_OK, 0, {}};
    std::vector<knv_arc_record> buf(static_cast<std::size_t>(page));
    for (int guard = 0; guard < 100000; ++guard) {
        int n = -7;
        knv_arc_key e = end;
        r.hr = a->ReadRecords(&start, &e, 0, list, nullptr, page, &n, buf.data(), &r.status);
        if (calls) ++*calls;
        if (FAILED(r.hr) || r.status) return r;
        r.records.insert(r.records.end(), buf.begin(), buf.begin() + n);
        if (n < page) return r;
        start = next_archive_key(buf[static_cast<std::size_t>(n - 1)]);
    }
    ADD_FAILURE() << "paging did not end";
    return r;
}

bool same_key(const knv_arc_key& a, const knv_arc_key& b) {
    return a.seconds == b.seconds && (a.milliseconds & knv_ms_mask) == (b.milliseconds & knv_ms_mask) &&
           a.channel == b.channel && (a.flags & knv_arc_attr_mask) == (b.flags & knv_arc_attr_mask);
}

bool in_order(const std::vector<knv_arc_record>& v) {
    for (std::size_t i = 1; i < v.size(); ++i)
        if (memory_archive_less(v[i], v[i - 1])) return false;
    return true;
}

float value_of(const knv_arc_record& r) {
    float f;
    std::memcpy(&f, r.value, 4);
    return f;
}

knv_arc_key key_at(std::uint32_t seconds, std::uint16_t ms = 0, std::uint16_t channel = 0, std::uint8_t attr = 0) {
    return arc_record(seconds, ms, channel, 0, attr);
}

const knv_arc_key whole_end = key_at(0xFFFFFFF0u);

// Three stand-in nodes A, B, C on hosts of their own, each with an archive
// written by the test.
class MultiKnvArchiveNodes : public ::testing::Test {
protected:
    void SetUp() override {
        qv_register_servers();
        qv_faults_reset();
    }
    void TearDown() override {
        qv_faults_reset();
        qv_stop_serving_hosts();
        qv_node_data::forget_all();
    }
    // A node folder NAME served on host "knv-NAME", its archive from lines "TIME CH ATTR VALUE".
    void make_node(const std::string& name, const std::string& archive_lines, const std::string& channels) {
        std::string dir = root + "/" + name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/node.txt") << "time 2026-03-01T10:00:00\n" << channels;
        std::ofstream(dir + "/archive.txt") << archive_lines;
        std::string error;
        ASSERT_TRUE(qv_build_archive(dir + "/archive.txt", dir + "/archive.bin", error)) << error;
        qv_serve_host("knv-" + name, dir);
    }
    // The node service of a served node and its archive.
    void connect(const std::string& name, com_ptr<IqvKNV>& knv, com_ptr<IBwRegArchive>& archive,
                 com_ptr<IqvChBrowser>& browser) {
        std::u16string host;
        for (char c : "knv-" + name) host += static_cast<char16_t>(c);
        COSERVERINFO server{0, host.c_str(), nullptr, 0};
        MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
        ASSERT_TRUE(SUCCEEDED(CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi)));
        knv.attach(static_cast<IqvKNV*>(qi.pItf));
        com_ptr<IUnknown> unk;
        ASSERT_EQ(knv->GetArchive(unk.put()), S_OK);
        archive = com_query<IBwRegArchive>(unk.get());
        browser = com_query<IqvChBrowser>(knv.get());
        ASSERT_TRUE(archive && browser);
    }
    temp_folder tmp_;
    const std::string root = tmp_.path();
};

std::string lines(std::uint32_t from, int count, int step_ms, int channel, float base) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::uint64_t ms = std::uint64_t(i) * step_ms;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%u.%03u %d 0 %g\n", unsigned(from + ms / 1000), unsigned(ms % 1000), channel,
                      double(base + i));
        out += buf;
    }
    return out;
}

TEST_F(MultiKnvArchiveNodes, MergesSeveralNodesInKeyOrderAcrossPages) {
    // A: 2,500 records of channel 5 every 100 ms (three pages of the node);
    // B: 700 of channels 5 and 6 every 300 ms; C: 3 records.
    make_node("A", lines(1000, 2500, 100, 5, 0), "value 5 0 f 0\n");
    make_node("B", lines(1000, 700, 300, 5, 10000) + lines(1000, 700, 300, 6, 20000), "value 5 0 f 0\nvalue 6 0 f 0\n");
    make_node("C", lines(1100, 3, 1000, 2, 30000), "value 2 0 f 0\n");
    com_ptr<IqvKNV> ka, kb, kc;
    com_ptr<IBwRegArchive> aa, ab, ac;
    com_ptr<IqvChBrowser> ba, bb, bc;
    connect("A", ka, aa, ba);
    connect("B", kb, ab, bb);
    connect("C", kc, ac, bc);

    adapter_holder m;
    EXPECT_EQ(m->add_channel(aa.get(), ba.get(), ka.get(), 5), 0);
    EXPECT_EQ(m->add_channel(ab.get(), bb.get(), kb.get(), 5), 1);
    EXPECT_EQ(m->add_channel(aa.get(), ba.get(), ka.get(), 5), 0);
    EXPECT_EQ(m->add_channel(ab.get(), bb.get(), kb.get(), 6), 2);
    EXPECT_EQ(m->add_channel(ac.get(), bc.get(), kc.get(), 2), 3);
    int n = 0;
    EXPECT_EQ(m->GetChannelCount(0, &n), S_OK);
    EXPECT_EQ(n, 4);

    for (int page : {1000, 1024, 7, 5000}) {
        SCOPED_TRACE(page);
        qv_faults_reset();
        read_result r = read_all(m.a, key_at(1000), whole_end, page);
        ASSERT_EQ(r.hr, S_OK);
        ASSERT_EQ(r.records.size(), 2500u + 1400u + 3u);
        EXPECT_TRUE(in_order(r.records));
        std::multiset<float> values;
        for (auto& rec : r.records) values.insert(value_of(rec));
        EXPECT_EQ(values.size(), r.records.size());
        // Merged channels: node A's 5 is 0, B's 5 is 1, B's 6 is 2, C's 2 is 3.
        EXPECT_EQ(r.records[0].channel, 0);
        EXPECT_EQ(r.records[1].channel, 1);
        EXPECT_EQ(r.records[2].channel, 2);
        for (auto& rec : r.records) {
            float v = value_of(rec);
            int expect = v >= 30000 ? 3 : v >= 20000 ? 2 : v >= 10000 ? 1 : 0;
            ASSERT_EQ(rec.channel, expect) << v;
        }
        // A continuing merge re-reads nothing: A has three pages, B two
        // (1,400 records), C one, whatever the caller's page size.
        EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 3 + 2 + 1);
    }
}

TEST_F(MultiKnvArchiveNodes, TimeRangeSpansAllNodes) {
    make_node("A", "2026-03-01T10:00:00 1 0 1\n2026-03-01T11:00:00 1 0 2\n", "value 1 0 f 0\n");
    make_node("B", "2026-03-01T10:30:00 1 0 1\n2026-03-01T12:00:00.500 1 0 2\n", "value 1 0 f 0\n");
    com_ptr<IqvKNV> ka, kb;
    com_ptr<IBwRegArchive> aa, ab;
    com_ptr<IqvChBrowser> ba, bb;
    connect("A", ka, aa, ba);
    connect("B", kb, ab, bb);
    adapter_holder m;
    knv_time first{1, 1}, last{1, 1};
    int status = -1;
    EXPECT_EQ(m->GetTimeRange(&first, &last, &status), S_OK);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(first.seconds, 0u);
    EXPECT_EQ(last.seconds, 0u);

    m->add_channel(aa.get(), ba.get(), ka.get(), 1);
    m->add_channel(ab.get(), bb.get(), kb.get(), 1);
    EXPECT_EQ(m->GetTimeRange(&first, &last, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first.seconds, 1772359200u);   // 10:00
    EXPECT_EQ(last.seconds, 1772366400u);    // 12:00
    EXPECT_EQ(last.milliseconds & knv_ms_mask, 500);

    // A node whose range read fails is left out.
    qv_fault f;
    f.status = 3;
    f.node = "B";
    qv_fault_set("IBwRegArchive::GetTimeRange", f);
    EXPECT_EQ(m->GetTimeRange(&first, &last, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(last.seconds, 1772362800u);    // A's 11:00
}

TEST_F(MultiKnvArchiveNodes, FailingNodeEndsTheReadAndTheNextReadStartsAfresh) {
    make_node("A", lines(1000, 3000, 100, 1, 0), "value 1 0 f 0\n");
    make_node("B", lines(1000, 3000, 100, 1, 10000), "value 1 0 f 0\n");
    com_ptr<IqvKNV> ka, kb;
    com_ptr<IBwRegArchive> aa, ab;
    com_ptr<IqvChBrowser> ba, bb;
    connect("A", ka, aa, ba);
    connect("B", kb, ab, bb);
    adapter_holder m;
    m->add_channel(aa.get(), ba.get(), ka.get(), 1);
    m->add_channel(ab.get(), bb.get(), kb.get(), 1);

    // The first page passes; B fails on its second page, during the second call.
    std::vector<knv_arc_record> buf(1500);
    knv_arc_key start = key_at(1000), end = whole_end;
    int n = 0, status = 0;
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 1500, &n, buf.data(), &status), S_OK);
    ASSERT_EQ(n, 1500);
    knv_arc_key resume = next_archive_key(buf[1499]);

    for (auto [hr, st] : {std::pair<HRESULT, int>{E_ACCESSDENIED, 0}, {S_OK, 5}}) {
        qv_fault f;
        f.hr = hr;
        f.status = st;
        f.node = "B";
        qv_fault_set("IBwRegArchive::ReadRecords", f);
        start = resume;
        n = -7;
        status = 0;
        HRESULT got = m->ReadRecords(&start, &end, 0, nullptr, nullptr, 1500, &n, buf.data(), &status);
        EXPECT_EQ(got, st ? S_OK : hr);
        EXPECT_EQ(status, st);
        EXPECT_EQ(n, -7) << "the count stays unwritten";
    }

    // Asked again from the same key, the merge reads every node again and
    // gives each record after the last one handed out, once.
    read_result rest = read_all(m.a, resume, whole_end, 1500);
    ASSERT_EQ(rest.hr, S_OK);
    read_result whole = read_all(m.a, key_at(1000), whole_end, 1500);
    ASSERT_EQ(whole.records.size(), 6000u);
    ASSERT_EQ(rest.records.size(), 4500u);
    for (std::size_t i = 0; i < rest.records.size(); ++i)
        ASSERT_EQ(std::memcmp(&rest.records[i], &whole.records[1500 + i], 16), 0) << i;
}

// ---------------------------------------------------------------- scripted archives

TEST(MultiKnvArchive, EqualKeysComeInMergedChannelOrderThenNodeOrder) {
    auto* a = new memory_archive({arc_record(100, 5, 7, 1), arc_record(100, 5, 9, 2), arc_record(101, 0, 7, 3)});
    auto* b = new memory_archive({arc_record(100, 5, 7, 4), arc_record(100, 5, 8, 5)});
    a->ignore_channel_list = b->ignore_channel_list = true;
    adapter_holder m;
    EXPECT_EQ(m->add_channel(b, nullptr, nullptr, 7), 0);   // B's 7 is merged 0
    EXPECT_EQ(m->add_channel(a, nullptr, nullptr, 7), 1);   // A's 7 is merged 1
    read_result r = read_all(m.a, key_at(0), whole_end, 10);
    ASSERT_EQ(r.records.size(), 5u);
    // At 100.005: B's 7 (merged 0), A's 7 (merged 1), then the channels without
    // a row (0xFFFF), node B's before node A's; then 101.
    std::vector<std::pair<int, float>> got;
    for (auto& rec : r.records) got.push_back({rec.channel, value_of(rec)});
    std::vector<std::pair<int, float>> want{{0, 4}, {1, 1}, {0xFFFF, 5}, {0xFFFF, 2}, {1, 3}};
    EXPECT_EQ(got, want);
    a->Release();
    b->Release();
}

TEST(MultiKnvArchive, StartKeysRestartOrContinue) {
    std::vector<knv_arc_record> recs;
    for (int i = 0; i < 3000; ++i) recs.push_back(arc_record(1000 + i / 10, std::uint16_t(i % 10), 1, float(i)));
    auto* a = new memory_archive(recs);
    adapter_holder m;
    m->add_channel(a, nullptr, nullptr, 1);

    // The first read after creation starts at the key asked for, even the zero key.
    std::vector<knv_arc_record> buf(100);
    knv_arc_key start = key_at(0), end = whole_end;
    int n = 0, status = 0;
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 100, &n, buf.data(), &status), S_OK);
    ASSERT_EQ(n, 100);
    EXPECT_EQ(value_of(buf[0]), 0.0f);
    EXPECT_EQ(end.channel, 0xFFFF);
    EXPECT_EQ(end.flags, 63);
    EXPECT_EQ(a->reads, 1);

    // Continuing from the key after the last record reads nothing again.
    start = next_archive_key(buf[99]);
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 100, &n, buf.data(), &status), S_OK);
    EXPECT_EQ(value_of(buf[0]), 100.0f);
    EXPECT_EQ(a->reads, 1);

    // Any other key restarts the node at its time with channel and attribute 0.
    start = key_at(1010, 4, 7, 3);
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 100, &n, buf.data(), &status), S_OK);
    EXPECT_EQ(start.channel, 0);
    EXPECT_EQ(start.flags, 0);
    EXPECT_EQ(a->reads, 2);
    EXPECT_EQ(a->last_start.seconds, 1010u);
    EXPECT_EQ(a->last_start.channel, 0);
    EXPECT_EQ(value_of(buf[0]), 104.0f);

    // A node added meanwhile is read from the start key too, not from zero.
    auto* b = new memory_archive({arc_record(5, 0, 2, -1), arc_record(1020, 0, 2, -2)});
    m->add_channel(b, nullptr, nullptr, 2);
    start = next_archive_key(buf[99]);
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 100, &n, buf.data(), &status), S_OK);
    for (int i = 0; i < n; ++i) EXPECT_NE(value_of(buf[i]), -1.0f);
    EXPECT_EQ(b->last_start.seconds, buf[0].seconds);

    // After clear the adapter is empty and reads nothing.
    m->clear();
    start = key_at(0);
    n = -1;
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 100, &n, buf.data(), &status), S_OK);
    EXPECT_EQ(n, 0);
    a->Release();
    b->Release();
}

// Scripted nodes and the merge worked out the obvious way: every record of a
// channel with a row, renumbered, sorted by key.
struct brute_nodes {
    std::vector<memory_archive*> archives;
    std::vector<knv_arc_record> merged;
    adapter_holder m;

    // Node i holds `per_node` records of channels 1 to 3 at random keys from
    // second 1000 on; channels 1 and 2 get rows (node by node; channel 2's
    // first when reversed, so merged numbers fall as own numbers rise), 3 none.
    // With a stagger, node i's keys start i * stagger ms later.
    brute_nodes(std::mt19937& rng, int nodes, int per_node, bool reversed = false, std::uint32_t stagger = 0) {
        for (int i = 0; i < nodes; ++i) {
            std::set<std::uint64_t> keys;
            std::vector<knv_arc_record> recs;
            while (static_cast<int>(recs.size()) < per_node) {
                std::uint32_t at = std::uint32_t(i) * stagger + rng() % 6000;
                auto ch = static_cast<std::uint16_t>(1 + rng() % 3);
                auto attr = static_cast<std::uint8_t>(rng() % 3);
                if (!keys.insert((std::uint64_t(at) << 16) | (std::uint64_t(ch) << 8) | attr).second) continue;
                recs.push_back(arc_record(1000 + at / 1000, std::uint16_t(at % 1000), ch, float(i * 100000 + recs.size()), attr));
            }
            archives.push_back(new memory_archive(recs));
        }
        const std::uint16_t first = reversed ? 2 : 1;
        for (int i = 0; i < nodes; ++i) m->add_channel(archives[std::size_t(i)], nullptr, nullptr, first);
        for (int i = 0; i < nodes; ++i) m->add_channel(archives[std::size_t(i)], nullptr, nullptr, 3 - first);
        for (int i = 0; i < nodes; ++i) {
            knv_arc_key from = key_at(0), to = whole_end;
            std::vector<knv_arc_record> all(std::size_t(per_node) + 1);
            int n = 0, status = 0;
            archives[std::size_t(i)]->ReadRecords(&from, &to, 0, nullptr, nullptr, per_node + 1, &n, all.data(), &status);
            for (int j = 0; j < n; ++j) {
                knv_arc_record r = all[std::size_t(j)];
                if (r.channel == 3) continue;
                r.channel = static_cast<std::uint16_t>((r.channel == first ? 0 : nodes) + i);
                merged.push_back(r);
            }
        }
        std::stable_sort(merged.begin(), merged.end(), memory_archive_less);
        for (auto* a : archives) a->reads = 0;
    }
    ~brute_nodes() {
        for (auto* a : archives) a->Release();
    }
    // The merge's records from `from` on.
    std::size_t first_at(const knv_arc_key& from) const {
        return std::size_t(std::lower_bound(merged.begin(), merged.end(), from, memory_archive_less) - merged.begin());
    }
};

// The records [at, at + n) of the brute-force merge, or where they differ.
::testing::AssertionResult same_records(const brute_nodes& b, std::size_t at, const knv_arc_record* got, int n) {
    if (at + std::size_t(n) > b.merged.size())
        return ::testing::AssertionFailure() << n << " records from " << at << " of " << b.merged.size();
    for (int i = 0; i < n; ++i)
        if (std::memcmp(&got[i], &b.merged[at + std::size_t(i)], 16) != 0)
            return ::testing::AssertionFailure() << "record " << at + std::size_t(i) << " differs";
    return ::testing::AssertionSuccess();
}

TEST(MultiKnvArchive, ContinuingAfterAnEmptyReadElsewhereGivesTheRest) {
    // One node of 3,000 records, and three: 500 from key 0, a read past the
    // end, then on from the key after the 500th record.
    std::mt19937 rng(3);
    for (int nodes : {1, 3}) {
        SCOPED_TRACE(nodes);
        brute_nodes b(rng, nodes, 3000);
        std::vector<knv_arc_record> buf(4000);
        knv_arc_key start = key_at(0), end = whole_end;
        int n = 0, status = 0;
        ASSERT_EQ(b.m->ReadRecords(&start, &end, 0, nullptr, nullptr, 500, &n, buf.data(), &status), S_OK);
        ASSERT_EQ(n, 500);
        ASSERT_TRUE(same_records(b, 0, buf.data(), n));
        const knv_arc_key resume = next_archive_key(buf[499]);
        for (int max : {1, 0, 1}) {
            start = key_at(7000);
            end = whole_end;
            n = -1;
            ASSERT_EQ(b.m->ReadRecords(&start, &end, 0, nullptr, nullptr, max, &n, buf.data(), &status), S_OK);
            EXPECT_EQ(n, 0);
        }
        read_result rest = read_all(b.m.a, resume, whole_end, 700);
        ASSERT_EQ(rest.hr, S_OK);
        ASSERT_EQ(rest.records.size(), b.merged.size() - 500);
        EXPECT_TRUE(same_records(b, 500, rest.records.data(), int(rest.records.size())));
    }
}

TEST(MultiKnvArchive, PagedReadsMatchABruteForceMergeThroughFailuresAndOtherReads) {
    // Pages of any size, continued from the key after each page's last record;
    // between them node reads fail (the page is asked again from the same key)
    // and reads from other keys come in. A read from the key after the last
    // record handed out continues; any other starts at its key's time.
    std::mt19937 rng(11);
    int failures = 0, elsewhere = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const int nodes = 1 + int(rng() % 5);
        brute_nodes b(rng, nodes, 500 + int(rng() % 2500), round % 2 == 1);
        std::vector<knv_arc_record> buf(3000);
        knv_arc_key resume = key_at(0), last = key_at(0);
        std::size_t have = 0;
        auto read = [&](knv_arc_key start, int max, const char* what) -> int {
            const std::size_t from =
                same_key(start, last) ? b.first_at(start) : b.first_at(key_at(start.seconds, start.milliseconds));
            knv_arc_key end = whole_end;
            int n = -1, status = 0;
            if (b.m->ReadRecords(&start, &end, 0, nullptr, nullptr, max, &n, buf.data(), &status) != S_OK) {
                ++failures;
                EXPECT_EQ(n, -1);
                return -1;
            }
            EXPECT_TRUE(same_records(b, from, buf.data(), n)) << what << " from record " << from;
            if (n > 0) last = next_archive_key(buf[std::size_t(n - 1)]);
            have = from + std::size_t(n);
            return n;
        };
        for (int guard = 0; guard < 10000 && !HasFailure(); ++guard) {
            const unsigned op = rng() % 8;
            if (op == 0) b.archives[rng() % b.archives.size()]->fail_reads = 1;
            if (op == 1) {
                ++elsewhere;
                read(key_at(1000 + rng() % 7, std::uint16_t(rng() % 1000), std::uint16_t(rng() % 9), std::uint8_t(rng() % 4)),
                     int(rng() % 2000), "read elsewhere");
            }
            const int page = 1 + int(rng() % (op == 2 ? 3 : 1500));
            const int n = read(resume, page, "continued");
            if (n < 0) continue;
            if (n < page) break;
            resume = last;
        }
        EXPECT_EQ(have, b.merged.size());
    }
    EXPECT_GT(failures, 10);
    EXPECT_GT(elsewhere, 10);
}

TEST(MultiKnvArchive, NodesOfTheirOwnTimesMatchABruteForceMerge) {
    // Nodes whose times follow one another, overlapping or not, so that one
    // node's records go out in long runs across its pages and the caller's;
    // node reads fail now and then (the page is asked again from the same key).
    std::mt19937 rng(23);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const int nodes = 1 + int(rng() % 5);
        const std::uint32_t stagger = round % 3 == 0 ? 6000 : 2000 + std::uint32_t(rng() % 4000);
        brute_nodes b(rng, nodes, 1000 + int(rng() % 3000), round % 2 == 1, stagger);
        std::vector<knv_arc_record> buf(3000);
        knv_arc_key start = key_at(0);
        std::size_t have = 0;
        for (int guard = 0; guard < 10000 && !HasFailure(); ++guard) {
            if (rng() % 6 == 0) b.archives[rng() % b.archives.size()]->fail_reads = 1;
            const int page = 1 + int(rng() % (guard % 4 == 0 ? 3 : 2500));
            knv_arc_key from = start, end = whole_end;
            int n = -1, status = 0;
            if (b.m->ReadRecords(&from, &end, 0, nullptr, nullptr, page, &n, buf.data(), &status) != S_OK) continue;
            ASSERT_TRUE(same_records(b, have, buf.data(), n)) << "page of " << page;
            have += std::size_t(n);
            if (n < page) break;
            start = next_archive_key(buf[std::size_t(n - 1)]);
        }
        EXPECT_EQ(have, b.merged.size());
    }
}

TEST(MultiKnvArchive, ReadsWithOtherArgumentsReadThePagesAgain) {
    // A read continued from the key after the last record but with another end
    // or channel list gives what that read asks for, not the pages of the last.
    std::mt19937 rng(5);
    brute_nodes b(rng, 2, 1500);
    std::vector<knv_arc_record> buf(4000);
    knv_arc_key start = key_at(0), end = key_at(1002);
    int n = 0, status = 0;
    ASSERT_EQ(b.m->ReadRecords(&start, &end, 0, nullptr, nullptr, 100, &n, buf.data(), &status), S_OK);
    ASSERT_EQ(n, 100);
    knv_arc_key resume = next_archive_key(buf[99]);
    start = resume;
    end = whole_end;
    ASSERT_EQ(b.m->ReadRecords(&start, &end, 0, nullptr, nullptr, 4000, &n, buf.data(), &status), S_OK);
    ASSERT_EQ(std::size_t(n), b.merged.size() - 100);
    EXPECT_TRUE(same_records(b, 100, buf.data(), n));

    // Only merged channel 1 (node 1's channel 1), from record 100 on again.
    const std::uint16_t one[] = {1};
    knv_arc_channel_list list{1, one};
    start = resume;
    end = whole_end;
    ASSERT_EQ(b.m->ReadRecords(&start, &end, 0, &list, nullptr, 4000, &n, buf.data(), &status), S_OK);
    std::vector<knv_arc_record> want;
    for (std::size_t i = b.first_at(resume); i < b.merged.size(); ++i)
        if (b.merged[i].channel == 1) want.push_back(b.merged[i]);
    ASSERT_EQ(std::size_t(n), want.size());
    EXPECT_EQ(std::memcmp(buf.data(), want.data(), want.size() * 16), 0);
}

TEST(MultiKnvArchive, PageEndingAtTheLargestKeyIsNotReadAgain) {
    std::vector<knv_arc_record> recs;
    for (int i = 0; i < 1023; ++i) recs.push_back(arc_record(0xFFFFFFFFu, 999, std::uint16_t(i), 0, 0));
    recs.push_back(arc_record(0xFFFFFFFFu, 999, 0xFFFF, 0, 63));
    auto* a = new memory_archive(recs);
    a->ignore_channel_list = true;
    adapter_holder m;
    m->add_channel(a, nullptr, nullptr, 0);
    std::vector<knv_arc_record> buf(4096);
    knv_arc_key start = key_at(0), end = key_at(0xFFFFFFFFu, 999);
    int n = 0, status = 0;
    ASSERT_EQ(m->ReadRecords(&start, &end, 0, nullptr, nullptr, 4096, &n, buf.data(), &status), S_OK);
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(a->reads, 1);
    a->Release();
}

TEST(MultiKnvArchive, ChannelsMergedOutOfOrderReadEachNodeOnWithoutReadingAgain) {
    // Channels given rows against their own order (5, 1, 3, as a trend's pens
    // may come, then 49 down to 10), several records a time and now and then
    // forty: a full page's last time may go on in the next page. Every node
    // read after the first continues the one before (a remote node's stream
    // goes on), and the pages are the merge's.
    std::vector<knv_arc_record> recs;
    std::vector<std::uint16_t> order{5, 1, 3};
    for (std::uint16_t c = 49; c >= 10; --c) order.push_back(c);
    for (std::uint32_t s = 0; s < 3000; ++s) {
        for (std::uint16_t c : {1, 2, 3, 5})
            if (c != 3 || s % 7 == 0) recs.push_back(arc_record(1000 + s, 0, c, float(s * 100 + c)));
        for (std::uint16_t c = 10; s % 97 == 0 && c < 50; ++c) recs.push_back(arc_record(1000 + s, 0, c, float(s * 100 + c)));
    }
    for (int page : {1024, 700, 3}) {
        SCOPED_TRACE(page);
        auto* a = new memory_archive(recs);
        adapter_holder m;
        std::vector<std::uint16_t> wanted;
        for (std::uint16_t c : order) wanted.push_back(static_cast<std::uint16_t>(m->add_channel(a, nullptr, nullptr, c)));
        knv_arc_channel_list list{static_cast<std::int32_t>(wanted.size()), wanted.data()};
        read_result r = read_all(m.a, key_at(0), whole_end, page, &list);
        ASSERT_EQ(r.hr, S_OK);
        std::vector<knv_arc_record> want;
        for (knv_arc_record x : recs) {
            auto at = std::find(order.begin(), order.end(), x.channel);
            if (at == order.end()) continue;
            x.channel = static_cast<std::uint16_t>(at - order.begin());
            want.push_back(x);
        }
        std::stable_sort(want.begin(), want.end(), memory_archive_less);
        ASSERT_EQ(r.records.size(), want.size());
        EXPECT_EQ(std::memcmp(r.records.data(), want.data(), want.size() * sizeof(knv_arc_record)), 0);
        EXPECT_GE(a->reads, 7);
        EXPECT_EQ(a->continued, a->reads - 1);
        a->Release();
    }
}

TEST(MultiKnvArchive, ChannelListsGoToTheirNodes) {
    auto* a = new memory_archive({arc_record(10, 0, 1, 1), arc_record(10, 0, 2, 2)});
    auto* b = new memory_archive({arc_record(10, 0, 1, 3)});
    adapter_holder m;
    m->add_channel(a, nullptr, nullptr, 1);   // 0
    m->add_channel(b, nullptr, nullptr, 1);   // 1
    m->add_channel(a, nullptr, nullptr, 2);   // 2
    const std::uint16_t wanted[] = {2, 9};
    knv_arc_channel_list list{2, wanted};
    read_result r = read_all(m.a, key_at(0), whole_end, 10, &list);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].channel, 2);
    EXPECT_EQ(value_of(r.records[0]), 2.0f);

    // Values at a time, each back in its requested place with its merged number.
    WORD req[] = {1, 7, 2};
    knv_arc_record out[3];
    int status = -1;
    EXPECT_EQ(m->ReadValuesAt(knv_time{20, 0}, knv_time{0, 0}, 3, req, 0, nullptr, out, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out[0].channel, 1);
    EXPECT_EQ(value_of(out[0]), 3.0f);
    EXPECT_EQ(out[1].seconds, 0u);
    EXPECT_EQ(out[2].channel, 2);
    EXPECT_EQ(value_of(out[2]), 2.0f);

    int k = 0;
    WORD chans[8];
    EXPECT_EQ(m->GetChannelList(1, 8, &k, chans, &status), S_OK);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(chans[0], 1);
    EXPECT_EQ(m->ReadRecords(nullptr, nullptr, 0, nullptr, nullptr, 1, &k, out, &status), E_POINTER);
    knv_arc_key s = key_at(0), e = whole_end;
    EXPECT_EQ(m->ReadRecords(&s, &e, 0, nullptr, nullptr, -1, &k, out, &status), E_INVALIDARG);
    a->Release();
    b->Release();
}

TEST(MultiKnvArchive, BrowserAndServiceAnswers) {
    auto* a = new memory_archive({});
    adapter_holder m;
    EXPECT_EQ(m->add_channel(nullptr, nullptr, nullptr, 1), -1);
    m->add_channel(a, nullptr, nullptr, 5);

    knv_server_info info{};
    EXPECT_EQ(m->GetServerName(&info), S_OK);
    EXPECT_EQ(std::u16string(info.name), u"VIRTUAL");
    info.id = 1;
    EXPECT_EQ(m->GetServerName(&info), E_INVALIDARG);
    EXPECT_EQ(m->GetServerInfo(0, &info), E_INVALIDARG);
    EXPECT_EQ(m->GetServerInfo(1, &info), S_OK);
    EXPECT_EQ(info.id, 0);
    int n = -1;
    EXPECT_EQ(m->GetChannelCount(1, &n), E_INVALIDARG);
    EXPECT_EQ(n, 0);
    knv_channel_info ci{};
    ci.channel = 3;
    EXPECT_EQ(m->GetChannelInfo(&ci), E_INVALIDARG);

    WORD state = 0;
    EXPECT_EQ(m->GetState(&state), S_OK);
    EXPECT_EQ(state, 1);
    DWORD sec = 0;
    WORD ms = 0;
    EXPECT_EQ(m->ReadCurrent(0, nullptr, &sec, &ms), E_FAIL);
    EXPECT_EQ(m->WriteValue(0, 3, 0, 1), E_FAIL);
    EXPECT_EQ(m->WriteValue(0, 0, 0, 1), E_POINTER);
    int status = 0;
    EXPECT_EQ(m->Reserved8(0, 0, 0, &status), E_NOTIMPL);
    EXPECT_EQ(status, 2);

    // One object behind three interfaces, with one count.
    com_ptr<IUnknown> archive;
    EXPECT_EQ(m->GetArchive(archive.put()), S_OK);
    EXPECT_EQ(archive.get(), static_cast<IUnknown*>(m->archive_interface()));
    auto browser = com_query<IqvChBrowser>(m->knv_interface());
    auto knv = com_query<IqvKNV>(browser.get());
    auto unk = com_query<IUnknown>(knv.get());
    EXPECT_EQ(browser.get(), m->browser_interface());
    EXPECT_EQ(unk.get(), archive.get());
    void* none = &status;
    EXPECT_EQ(m->QueryInterface(IID_IConnectionPoint, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m->AddRef(), 6u);
    EXPECT_EQ(m->Release(), 5u);
    a->Release();
}

}  // namespace
