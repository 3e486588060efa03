/*
 * Checks the monitor by calling its COM services as a client would, and by calling the project
 * parser, archive searches and value generators directly. The helpers create a service for the
 * local node, take its archive from it, and build keys and archive images that the tests feed back
 * in. Expected answers are either written out from a small set of plant files or worked out by a
 * plain scan of the same records. Loaded node data outlives a service object, so tests that
 * replace a node's files drop it with qv_node_data::forget_all before they create the service that
 * must see the new files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <thread>

#include "monitor/api/qv_interfaces.h"
#include "monitor/project.h"
#include "platform/com/kernel.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

// Record values are four raw bytes whose type the caller must know. memcpy reads them as a float
// in the machine's byte order without the alignment and aliasing trouble of a pointer cast.
float f32(const std::uint8_t raw[4]) {
    float f;
    std::memcpy(&f, raw, 4);
    return f;
}

// The result code of the creation is dropped, so a caller learns of a failure from the returned
// pointer and must test that before using it.
com_ptr<IqvKNV> local_knv() {
    com_ptr<IqvKNV> knv;
    CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_SERVER, IID_IqvKNV, knv.put_void());
    return knv;
}

// Gives only the archive interface and drops the result of GetArchive. Tests that care why an
// archive is missing call GetArchive themselves.
com_ptr<IBwRegArchive> archive_of(IqvKNV* knv) {
    com_ptr<IUnknown> unk;
    knv->GetArchive(unk.put());
    return com_query<IBwRegArchive>(unk.get());
}

// With the defaults this is the lowest key of a second, which makes it an inclusive start. For an
// end that takes in the whole of a moment, pass channel 0xFFFF and attribute 63, the highest that
// the six attribute bits of flags can hold.
knv_arc_key key_at(std::uint32_t s, std::uint16_t ms = 0, std::uint16_t ch = 0, std::uint8_t attr = 0) {
    knv_arc_key k{};
    k.seconds = s;
    k.milliseconds = ms;
    k.channel = ch;
    k.flags = attr;
    return k;
}

constexpr std::uint32_t t0900 = 1772355600;  // 2026-03-01T09:00:00Z

}  // namespace

using MonitorTest = plant_fixture;

// Each text goes through the same file name with a fresh model and error string, so nothing
// carries over between cases. A null error marks a text that must be accepted.
TEST_F(MonitorTest, ProjectFileErrorsNameTheLine) {
    // The NUL case gives its length, 35, because a string made from the literal alone would end at
    // TE. The 35 bytes are 20 for the first two lines, 12 up to TE, the NUL and the two letters
    // after it.
    struct { std::string text; const char* error; } cases[] = {
        {"object 0 X\n", "line 1: object before any node"},
        {"node 0 A\nobject 0 O\nchannel 65535 C\n", "line 3: channel NUMBER NAME [properties]"},
        {"node 0 A\nnode 0 B\n", "line 2: node 0 given twice"},
        {"node 40000 A\n", "line 1: node NUMBER NAME [host=HOST] [data=FOLDER]"},
        {"node 0 \"A\n", "line 1: unclosed quote"},
        {"node 0 A\nobject 0 O\nchannel 1 C colour=red\n", "line 3: unknown channel property colour"},
        {"node 0 A\nobject 0 O\nchannel 1 C\nchannel 2 D\nchannel 1 E\n", "line 5: channel 1 given twice"},
        {"node 0 A\nobject 0 O\nobject 0 P\n", "line 3: object 0 given twice"},
        {std::string("node 0 A\nobject 0 O\nchannel 1 TE\0MP\n", 35), "line 3: NUL byte"},
        {"", "empty"},
        {"# nodes follow\nattribute 0 Value\n", "no node"},
        {"# fine\nnode 0 A host=x\n\nobject 0 O\nchannel 1 C type=1 unit=\"m s\"\n", nullptr},
    };
    for (auto& c : cases) {
        write_file("p.qvp", c.text);
        qv_project_model m;
        std::string error;
        bool ok = qv_parse_project(root + "/p.qvp", m, error);
        // The accepted text mixes a comment, a blank line and a quoted value, so this also shows
        // that quotes are stripped and that the blank inside them stays in the unit.
        if (!c.error) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(m.nodes[0].host, "x");
            EXPECT_EQ(m.nodes[0].objects[0].channels[0].unit, "m s");
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(error, c.error);
        }
    }
    // Pages name the project: a FIFO or a folder is refused at once, with the reason.
    ASSERT_EQ(::mkfifo((root + "/pipe.qvp").c_str(), 0600), 0);
    for (const char* name : {"pipe.qvp", ""}) {
        qv_project_model m;
        std::string error;
        // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
        // here. The parser has to look at the kind of file first, or this call would hang the test
        // instead of failing it.
        EXPECT_FALSE(qv_parse_project(root + "/" + name, m, error));
        EXPECT_EQ(error, "not a regular file");
    }
}

// Each line is time, channel, attribute and value, with a trailing i for integers. The order is by
// time, then channel, then attribute: at 09:00:30 channel 3 comes before channel 4 although its
// attribute, 1, is the higher one.
TEST_F(MonitorTest, ArchiveTextRoundTripSortsByKey) {
    std::string out, error;
    ASSERT_TRUE(qv_dump_archive(root + "/Boiler/archive.bin", out, error)) << error;
    EXPECT_EQ(out,
              "2026-03-01T09:00:00.000 3 0 60.5\n"
              "2026-03-01T09:00:00.000 4 0 1 i\n"
              "2026-03-01T09:00:05.500 3 0 60.75\n"
              "2026-03-01T09:00:10.000 3 0 61\n"
              "2026-03-01T09:00:20.000 3 0 62\n"
              "2026-03-01T09:00:20.000 7 0 2.5\n"
              "2026-03-01T09:00:30.000 3 1 99\n"
              "2026-03-01T09:00:30.000 4 0 0 i\n");
    // Attributes run from 0 to 63, since they share their byte with other flag bits. 64 is the
    // first value that must be refused, and the error has to name the line.
    write_file("bad.txt", "2026-03-01T09:00:00 3 64 1\n");
    EXPECT_FALSE(qv_build_archive(root + "/bad.txt", root + "/bad.bin", error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
    // The i mark promises an integer, so a value with a fraction contradicts it and the build must
    // fail rather than round.
    write_file("bad.txt", "2026-03-01T09:00:00 3 0 1.5 i\n");
    EXPECT_FALSE(qv_build_archive(root + "/bad.txt", root + "/bad.bin", error));
    // The text is 55 bytes, longer than a 32 byte header, so the dump cannot refuse it merely for
    // being too short to hold one.
    write_file("junk.bin", "not an archive at all, certainly not 32 bytes of header");
    EXPECT_FALSE(qv_dump_archive(root + "/junk.bin", out, error));
}

TEST_F(MonitorTest, ReadRecordsPagesFromAKeyWithFilters) {
    auto knv = local_knv();
    ASSERT_TRUE(knv);
    auto arc = archive_of(knv.get());
    ASSERT_TRUE(arc);
    knv_arc_record recs[16];
    int n = -1, status = -1;
    // The end key carries the highest channel and attribute because keys are compared in full.
    // With channel 0 it would sort before the records of second 30 and cut them off.
    knv_arc_key start = key_at(t0900), end = key_at(t0900 + 30, 0, 0xFFFF, 63);

    // Pages of 3 from the start key: the next page starts after the last record.
    ASSERT_EQ(arc->ReadRecords(&start, &end, 0, nullptr, nullptr, 3, &n, recs, &status), S_OK);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(recs[2].milliseconds, 500);
    knv_arc_key next = recs[2];
    // Masking with 0x3F first drops the bits above the attribute, such as the integer mark. Here
    // attribute 0 becomes 1, so the key sorts just after the record at 09:00:05.500 and before the
    // next one. The second page then holds the other 5 of the 8 records, with none repeated.
    next.flags = static_cast<std::uint8_t>((next.flags & 0x3F) + 1);
    ASSERT_EQ(arc->ReadRecords(&next, &end, 0, nullptr, nullptr, 16, &n, recs, &status), S_OK);
    EXPECT_EQ(n, 5);

    // Channel and attribute lists.
    std::uint16_t chans[] = {3};
    std::uint8_t attrs[] = {0};
    knv_arc_channel_list cl{1, chans};
    knv_arc_attr_list al{1, attrs, 64, 0};
    ASSERT_EQ(arc->ReadRecords(&start, &end, 0, &cl, &al, 16, &n, recs, &status), S_OK);
    // Channel 3 has five records, but the one at second 30 is on attribute 1, which the attribute
    // list keeps out.
    EXPECT_EQ(n, 4);
    // A list with a count of 0 lets nothing through, while a null list pointer means no filter. A
    // caller must not pass one for the other.
    knv_arc_channel_list none{0, chans};
    ASSERT_EQ(arc->ReadRecords(&start, &end, 0, &none, nullptr, 16, &n, recs, &status), S_OK);
    EXPECT_EQ(n, 0);
    // The end key is inclusive, compared in full.
    knv_arc_key end20 = key_at(t0900 + 20, 0, 3, 0);
    ASSERT_EQ(arc->ReadRecords(&start, &end20, 0, nullptr, nullptr, 16, &n, recs, &status), S_OK);
    // At second 20 the record of channel 3 equals the end key and is counted, while that of
    // channel 7 sorts after it and is not. That leaves two records at second 0 and one each at
    // 5.5, 10 and 20.
    EXPECT_EQ(n, 5);

    // Bad arguments are refused, not indexed.
    knv_arc_channel_list negative{-1, chans};
    EXPECT_EQ(arc->ReadRecords(&start, &end, 0, &negative, nullptr, 16, &n, recs, &status), E_INVALIDARG);
    // The record buffer has a fixed size, so a negative page size must be turned down before it is
    // used as a count or converted to an unsigned one.
    EXPECT_EQ(arc->ReadRecords(&start, &end, 0, nullptr, nullptr, -5, &n, recs, &status), E_INVALIDARG);
}

// Asks for three channels at second 15, between records. Channel 3 answers with its record of
// second 10, channel 4 with the one from second 0, and channel 9 has none.
TEST_F(MonitorTest, ReadValuesAtGivesTheLastValueAtOrBefore) {
    auto knv = local_knv();
    auto arc = archive_of(knv.get());
    ASSERT_TRUE(arc);
    std::uint16_t chans[] = {3, 4, 9};
    std::uint8_t attrs[] = {0, 0, 0};
    knv_arc_attr_list al{3, attrs, 64, 0};
    knv_arc_record out[3];
    int status = -1;
    ASSERT_EQ(arc->ReadValuesAt(knv_time{t0900 + 15, 0}, knv_time{0, 0}, 3, chans, 0, &al, out, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out[0].seconds, t0900 + 10);
    EXPECT_FLOAT_EQ(f32(out[0].value), 61.0f);
    EXPECT_EQ(out[1].seconds, t0900);
    // 0x40 is the integer mark beside attribute 0. The flags come back as stored, so a reader has
    // to mask them before comparing attributes.
    EXPECT_EQ(out[1].flags, 0x40);
    EXPECT_EQ(out[2].seconds, 0u) << "a channel without values gives no time";
    // x limits how far back the value may lie.
    ASSERT_EQ(arc->ReadValuesAt(knv_time{t0900 + 15, 0}, knv_time{t0900 + 12, 0}, 1, chans, 0, &al, out, &status), S_OK);
    // Channel 3 last changed at second 10, which is older than the limit of second 12. It is
    // therefore reported like a channel without values, with a time of 0.
    EXPECT_EQ(out[0].seconds, 0u);
    // Exactly at a record's time.
    ASSERT_EQ(arc->ReadValuesAt(knv_time{t0900 + 20, 0}, knv_time{0, 0}, 1, chans, 0, &al, out, &status), S_OK);
    EXPECT_EQ(out[0].seconds, t0900 + 20);
    knv_time first, last;
    ASSERT_EQ(arc->GetTimeRange(&first, &last, &status), S_OK);
    EXPECT_EQ(first.seconds, t0900);
    // The range covers the whole archive whatever the channel: the first record belongs to
    // channels 3 and 4, and the last moment to other records of the same two.
    EXPECT_EQ(last.seconds, t0900 + 30);
}

TEST_F(MonitorTest, CurrentValuesAndWrites) {
    auto knv = local_knv();
    ASSERT_TRUE(knv);
    std::uint8_t status = 0;
    // All three requests share one status byte. The unknown channel 99 stands last and is left out
    // of the first call by its count of 2, so both outcomes can be tested with one array.
    knv_value_request req[3] = {{3, 0, 0, {}, 0, &status}, {4, 45, 0, {}, 0, &status}, {99, 0, 0, {}, 0, &status}};
    DWORD s = 0;
    WORD ms = 0;
    ASSERT_EQ(knv->ReadCurrent(2, req, &s, &ms), S_OK);
    EXPECT_EQ(s, t0900 + 3600);
    EXPECT_EQ(ms, 250);
    EXPECT_FLOAT_EQ(f32(req[0].value), 71.5f);
    std::int32_t i;
    // Attribute 45 of channel 4 holds an integer. Reading its bytes through f32 would give a
    // meaningless tiny number, so they are copied into an int32 instead.
    std::memcpy(&i, req[1].value, 4);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(knv->ReadCurrent(3, req, &s, &ms), S_FALSE) << "an unknown channel is not all read";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(knv->ReadCurrent(-1, req, &s, &ms), E_INVALIDARG);
    // A known channel's attribute without a value of its own reads as 0.
    status = 0;
    // The value bytes start as 1, 1, 1, 1, which as a float is tiny but not 0. The exact
    // comparison below therefore passes only if the call really wrote a zero.
    knv_value_request unlisted{3, 9, 0, {1, 1, 1, 1}, 0, &status};
    EXPECT_EQ(knv->ReadCurrent(1, &unlisted, &s, &ms), S_OK);
    EXPECT_EQ(f32(unlisted.value), 0.0f);
    EXPECT_EQ(status, 0);

    // A write is seen by every service of the node.
    ASSERT_EQ(knv->WriteValue(0, 4, 45, 0), S_OK);
    // The second service is created after the write and reads into the same request, which still
    // holds 3 from the earlier read. The 0 found there must come from the node's own value, not
    // from the first object.
    auto other = local_knv();
    ASSERT_EQ(other->ReadCurrent(1, &req[1], &s, &ms), S_OK);
    std::memcpy(&i, req[1].value, 4);
    EXPECT_EQ(i, 0);
    WORD state = 0;
    EXPECT_EQ(knv->GetState(&state), S_OK);
    EXPECT_EQ(state, 1);
}

// The server and channel arrays are allocated by the calls and belong to the caller, who frees
// them with CoTaskMemFree. The server entry is also the input of the later calls, so it is freed
// last.
TEST_F(MonitorTest, ChannelBrowserListsTheNodesChannels) {
    auto knv = local_knv();
    auto browser = com_query<IqvChBrowser>(knv.get());
    ASSERT_TRUE(browser);
    int n = 0;
    ASSERT_EQ(browser->GetServerCount(&n), S_OK);
    EXPECT_EQ(n, 1);
    knv_server_info* servers = nullptr;
    ASSERT_EQ(browser->GetServerInfos(&n, &servers), S_OK);
    EXPECT_EQ(std::u16string(servers->name), u"Boiler");
    knv_channel_info* infos = nullptr;
    ASSERT_EQ(browser->GetAllChannelInfos(servers, &n, &infos), S_OK);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(infos[0].channel, 3);
    EXPECT_EQ(infos[2].channel, 7);
    EXPECT_EQ(browser->GetChannelInfo(&infos[1]), S_OK);
    // The entry is changed in place to a channel the node lacks, so the same call that has just
    // succeeded must now fail.
    infos[1].channel = 8;
    EXPECT_EQ(browser->GetChannelInfo(&infos[1]), E_INVALIDARG);
    CoTaskMemFree(infos);
    servers->id = 1;
    EXPECT_EQ(browser->GetServerName(servers), E_INVALIDARG);
    EXPECT_EQ(browser->GetServerInfo(0, servers), E_INVALIDARG);
    CoTaskMemFree(servers);
}

TEST_F(MonitorTest, FaultsFailTheNextCallsAndCallsAreCounted) {
    auto knv = local_knv();
    std::uint8_t st = 0;
    knv_value_request req{3, 0, 0, {}, 0, &st};
    DWORD s;
    WORD ms;
    qv_fault f;
    // The fault uses itself up: with times at 2 the first two reads fail with the given code and
    // the third is answered normally.
    f.times = 2;
    f.hr = E_ACCESSDENIED;
    qv_fault_set("IqvKNV::ReadCurrent", f);
    EXPECT_EQ(knv->ReadCurrent(1, &req, &s, &ms), E_ACCESSDENIED);
    EXPECT_EQ(knv->ReadCurrent(1, &req, &s, &ms), E_ACCESSDENIED);
    EXPECT_EQ(knv->ReadCurrent(1, &req, &s, &ms), S_OK);
    // The count takes in the two calls that the fault failed as well as the one that succeeded.
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 3);

    // Scoped to another node: this one is untouched.
    f.times = 1;
    f.node = "Turbine";
    qv_fault_set("IqvKNV::ReadCurrent", f);
    EXPECT_EQ(knv->ReadCurrent(1, &req, &s, &ms), S_OK);

    // A status fault on an archive read.
    auto arc = archive_of(knv.get());
    qv_fault sf;
    sf.status = 7;
    qv_fault_set("IBwRegArchive::ReadRecords", sf);
    // The keys span every possible second, so without the fault this read would return records. An
    // n of 0 thus shows that the status fault suppressed them, although the call itself still
    // returns S_OK.
    knv_arc_key a = key_at(0), b = key_at(0xFFFFFFFFu);
    knv_arc_record r[4];
    int n = -1, status = -1;
    EXPECT_EQ(arc->ReadRecords(&a, &b, 0, nullptr, nullptr, 4, &n, r, &status), S_OK);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(n, 0);
}

// The same server and query structures are used before and after the host is served, so the only
// thing that changes between failure and success is the call to qv_serve_host.
TEST_F(MonitorTest, CreationOnAHostNeedsAServedHost) {
    COSERVERINFO server{0, u"127.0.0.254", nullptr, 0};
    MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi), HR_RPC_SERVER_UNAVAILABLE);
    qv_serve_host("127.0.0.254", root + "/Turbine");
    ASSERT_EQ(CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi), S_OK);
    com_ptr<IqvKNV> knv;
    // The interface in a MULTI_QI already carries a reference for the caller. It is attached so
    // that the smart pointer takes over that reference rather than adding one that nobody would
    // release.
    knv.attach(static_cast<IqvKNV*>(qi.pItf));
    com_ptr<IUnknown> arc;
    // A node that has no archive file answers S_FALSE with an empty pointer, which is not an
    // error. An archive that exists but cannot be read gives E_FAIL instead, so callers have to
    // tell the two apart.
    EXPECT_EQ(knv->GetArchive(arc.put()), S_FALSE) << "a node without an archive file";
    EXPECT_FALSE(arc);

    qv_set_local_node("");
    void* p;
    EXPECT_LT(CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_SERVER, IID_IqvKNV, &p), 0) << "no node runs here";
}

namespace {
// Stands in for an event client and keeps what it is sent. ids and records grow in step, while
// deliveries counts the OnRecords calls, so a test can see whether anything has arrived at all.
// Clearing ids alone, as the log test does, ends that pairing.
struct collecting_sink final : com_object<IqvEventClient> {
    HRESULT Notify1() override { return S_OK; }
    HRESULT Notify2(int) override { return S_OK; }
    HRESULT Notify3(int) override { return S_OK; }
    HRESULT OnStatus(int s) override {
        statuses.push_back(s);
        return S_OK;
    }
    HRESULT OnRecords(int, const knv_event_record* r, int n, int) override {
        deliveries++;
        for (int i = 0; i < n; ++i) ids.push_back(r[i].id);
        // Records are copied by value, because the test looks at them after the call that
        // delivered them has returned.
        for (int i = 0; i < n; ++i) records.push_back(r[i]);
        return S_OK;
    }
    std::vector<std::uint32_t> ids;
    std::vector<int> statuses;
    int deliveries = 0;
    std::vector<knv_event_record> records;
};
}  // namespace

// Follows a client's whole path: connect, get the log, advise a sink, open, request, then pump
// messages. Each request continues where the last one stopped, so asking for 2 and then 10 gives
// ids 1 and 2, then the remaining 3 and 5.
TEST_F(MonitorTest, EventLogDeliversThroughTheCallersQueue) {
    auto knv = local_knv();
    auto mgr = com_query<IqvEventManager>(knv.get());
    ASSERT_TRUE(mgr);
    GUID zero{};
    ASSERT_EQ(mgr->Connect(&zero), S_OK);
    com_ptr<IUnknown> unk;
    ASSERT_EQ(mgr->GetEventLog(unk.put()), S_OK);
    auto log = com_query<IqvEventLog>(unk.get());
    auto cpc = com_query<IConnectionPointContainer>(unk.get());
    ASSERT_TRUE(log && cpc);
    com_ptr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IqvEventClient, cp.put()), S_OK);
    // The test keeps the reference it got from new, so the sink stays alive for the checks
    // whatever the connection does. It is given up with Release only after Unadvise.
    auto* sink = new collecting_sink;
    DWORD cookie;
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    EXPECT_EQ(log->RequestRecords(10), E_UNEXPECTED) << "not open";
    ASSERT_EQ(log->Open(1), S_OK);

    ASSERT_EQ(log->RequestRecords(2), S_OK);
    EXPECT_EQ(sink->deliveries, 0) << "delivery waits for the caller's message loop";
    pump_thread_messages();
    EXPECT_EQ(sink->ids, (std::vector<std::uint32_t>{1, 2}));
    ASSERT_EQ(log->RequestRecords(10), S_OK);
    pump_thread_messages();
    EXPECT_EQ(sink->ids, (std::vector<std::uint32_t>{1, 2, 3, 5}));
    // A text as long as its field comes without a terminator.
    ASSERT_EQ(sink->records.size(), 4u);
    EXPECT_EQ(sink->records[2].id, 3u);
    EXPECT_NE(sink->records[2].text[47], 0);
    EXPECT_EQ(sink->records[3].text[15], 0);

    // A bookmark delivers its record first; an id that is gone seeks to the next.
    sink->ids.clear();
    log->SeekBookmark(4);
    log->RequestRecords(10);
    pump_thread_messages();
    EXPECT_EQ(sink->ids, (std::vector<std::uint32_t>{5}));

    knv_event_filter f{};
    f.min_severity = 100;
    f.max_severity = 800;
    // Six bytes are the two UTF-16 characters of the mask and their terminator.
    std::memcpy(f.channel_mask, u"p*", 6);
    ASSERT_EQ(log->SetFilter(0, 1, &f), S_OK);
    sink->ids.clear();
    // The request before this one read to the end of the log, so without going back to the first
    // record the new filter would have nothing left to select from.
    log->SeekFirst();
    log->RequestRecords(10);
    pump_thread_messages();
    EXPECT_EQ(sink->ids, (std::vector<std::uint32_t>{2}));

    qv_fault sf;
    sf.status = 3;
    qv_fault_set("IqvEventLog::RequestRecords", sf);
    log->RequestRecords(10);
    pump_thread_messages();
    // statuses is never cleared, so finding exactly one entry also shows that none of the earlier
    // requests reported a status.
    EXPECT_EQ(sink->statuses, (std::vector<int>{3}));

    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    sink->Release();
    log->Open(0);
    mgr->Disconnect();
}

// Each value depends only on the time passed in, so it can be worked out by hand from the
// parameters.
TEST(Generators, LiveValues) {
    qv_current_value v;
    v.gen = qv_gen::ramp;
    v.params = {1, 6, 300};
    // The ramp runs from 1 to 6 in 300 seconds: halfway it is 1 + 5 / 2 = 3.5, and at 300 it
    // starts again at 1.
    EXPECT_DOUBLE_EQ(v.value_at(150), 3.5);
    EXPECT_DOUBLE_EQ(v.value_at(300), 1);
    v.gen = qv_gen::sine;
    v.params = {65, 15, 600};
    // A quarter of the 600 second period is the crest of the sine, so the value is 65 + 15. The
    // tolerance allows for rounding in the sine.
    EXPECT_NEAR(v.value_at(150), 80, 1e-9);
    v.gen = qv_gen::step;
    v.params = {120, 0, 1, 2};
    // The first parameter is how long each step lasts and the rest are the steps. Second 119 is
    // still in the first; 250 / 120 gives index 2; 360 / 120 gives 3, which wraps round to the
    // first.
    EXPECT_EQ(v.value_at(119), 0);
    EXPECT_EQ(v.value_at(250), 2);
    EXPECT_EQ(v.value_at(360), 0);
    v.gen = qv_gen::counter;
    v.params = {10, 2, 20};
    // Starting at 10, the counter adds 2 for every full 20 seconds: 45 seconds hold two of them,
    // hence 14.
    EXPECT_EQ(v.value_at(45), 14);
    EXPECT_EQ(v.value_at(86400 * 3 + 45), 14) << "a new count every day";
    // A written value hides the generator from then on, whatever the time asked for.
    v.written = true;
    v.written_value = 7;
    EXPECT_EQ(v.value_at(45), 7);
}

// Uses the real clock, unlike the tests with fixed files, so its checks are ranges and tolerances
// rather than exact values.
TEST(DemoProject, LoadsAndArchivesAsTimeGoesOn) {
    namespace fs = std::filesystem;
    const char* data = std::getenv("PAGEWELL_TEST_DATA");
    ASSERT_NE(data, nullptr);
    fs::path demo = fs::path(data).parent_path().parent_path() / "monitor" / "demo";
    temp_folder dir;
    const std::string& root = dir.path();
    // The demo is copied to a temporary folder because running it writes an archive. Removing any
    // archive that came along makes the node start a new one, which is what the history check
    // needs.
    fs::copy(demo, root, fs::copy_options::recursive);
    fs::remove(root + "/Plant/archive.bin");
    qv_register_servers();
    qv_set_local_node(root + "/Plant");
    {
        qv_project_model m;
        std::string error;
        ASSERT_TRUE(qv_parse_project(root + "/demo.qvp", m, error)) << error;
        EXPECT_EQ(m.nodes[0].objects[0].channels.size(), 6u);

        auto knv = local_knv();
        ASSERT_TRUE(knv);
        auto arc = archive_of(knv.get());
        ASSERT_TRUE(arc);
        knv_time first, last;
        int status;
        ASSERT_EQ(arc->GetTimeRange(&first, &last, &status), S_OK);
        ASSERT_EQ(status, 0);
        // A new archive starts with an hour of history up to now.
        auto now = static_cast<std::uint32_t>(std::time(nullptr));
        EXPECT_NEAR(static_cast<double>(last.seconds), now, 15.0);
        EXPECT_NEAR(static_cast<double>(first.seconds), now - 3600.0, 15.0);
        std::uint8_t st = 0;
        knv_value_request req{1, 0, 0, {}, 0, &st};
        DWORD s;
        WORD ms;
        ASSERT_EQ(knv->ReadCurrent(1, &req, &s, &ms), S_OK);
        EXPECT_GE(f32(req.value), 50.0f);
        EXPECT_LE(f32(req.value), 80.0f);
        EXPECT_NEAR(static_cast<double>(s), now, 5.0);

        auto mgr = com_query<IqvEventManager>(knv.get());
        GUID zero{};
        ASSERT_EQ(mgr->Connect(&zero), S_OK);
        com_ptr<IUnknown> unk;
        ASSERT_EQ(mgr->GetEventLog(unk.put()), S_OK);
        auto cpc = com_query<IConnectionPointContainer>(unk.get());
        com_ptr<IConnectionPoint> cp;
        cpc->FindConnectionPoint(IID_IqvEventClient, cp.put());
        auto* sink = new collecting_sink;
        DWORD cookie;
        cp->Advise(sink->unknown(), &cookie);
        auto log = com_query<IqvEventLog>(unk.get());
        log->Open(1);
        log->RequestRecords(100);
        pump_thread_messages();
        // Every 300, 420 and 900 s over the past hour, numbered in time order.
        EXPECT_GE(sink->ids.size(), 20u);
        // An hour holds 12, 8 and 4 whole periods of 300, 420 and 900 seconds, 24 events in all,
        // so a bound of 20 leaves room at the edges of the hour.
        for (std::size_t i = 1; i < sink->records.size(); ++i) {
            EXPECT_GT(sink->records[i].id, sink->records[i - 1].id);
            // The time comes as two 32 bit halves, which are joined into one number so that a
            // carry into the high half does not upset the comparison.
            std::uint64_t a = (std::uint64_t(sink->records[i - 1].time.dwHighDateTime) << 32) | sink->records[i - 1].time.dwLowDateTime;
            std::uint64_t b = (std::uint64_t(sink->records[i].time.dwHighDateTime) << 32) | sink->records[i].time.dwLowDateTime;
            // Ids must rise strictly, but times may be equal, since events of different periods
            // can fall on the same moment.
            EXPECT_LE(a, b);
        }
        cp->Unadvise(cookie);
        sink->Release();
        mgr->Disconnect();
    }
    qv_set_local_node("");
    // Runs after the inner block has released every service and before the temporary folder goes,
    // so no loaded node is left pointing at deleted files.
    qv_node_data::forget_all();
}

namespace {
// An archive file of the given header and records, written as it stands.
std::string archive_bytes(const char* magic, int version, int record_size, const std::vector<knv_arc_record>& recs) {
    // The header is 32 bytes: the magic in the first 8, the version at 8, the record size at 12,
    // and zeros elsewhere. Only one byte of each number is written, which is enough for the small
    // values used here.
    std::string b(32, '\0');
    std::memcpy(b.data(), magic, std::min<std::size_t>(8, std::strlen(magic)));
    b[8] = static_cast<char>(version);
    b[12] = static_cast<char>(record_size);
    // Records are appended exactly as they lie in memory, without sorting or checking, so that a
    // test can also make files a proper writer would refuse.
    b.append(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(knv_arc_record));
    return b;
}

knv_arc_record rec(std::uint32_t s, std::uint16_t ch) {
    knv_arc_record r{};
    r.seconds = s;
    r.channel = ch;
    return r;
}
}  // namespace

// An archive that cannot be answered from is refused with its reason; the node
// keeps its values and events, only its archive is missing.
TEST_F(MonitorTest, UnreadableArchiveLeavesTheNodeRunning) {
    const std::vector<knv_arc_record> sorted = {rec(t0900, 3), rec(t0900 + 1, 3), rec(t0900 + 2, 3)};
    // The third record goes back from second 5 to second 2. Records are numbered from 0 in the
    // messages, so the fault is reported as record 2.
    const std::vector<knv_arc_record> unsorted = {rec(t0900, 3), rec(t0900 + 5, 3), rec(t0900 + 2, 3), rec(t0900 + 9, 3)};
    // Each case spoils one thing in a file that is otherwise valid. The cut file keeps the 32 byte
    // header, two whole records of 16 bytes and 9 bytes of a third, which explains the 9 of 16 in
    // its reason.
    struct { const char* name; std::string bytes; std::string reason; } cases[] = {
        {"bad magic", archive_bytes("PWKNVARX", 1, 16, sorted), "bad magic"},
        {"version", archive_bytes("PWKNVARC", 2, 16, sorted), "version 2"},
        {"record size", archive_bytes("PWKNVARC", 1, 12, sorted), "record size 12"},
        {"empty", "", "empty"},
        {"truncated header", archive_bytes("PWKNVARC", 1, 16, {}).substr(0, 20), "truncated header"},
        {"cut in a record", archive_bytes("PWKNVARC", 1, 16, sorted).substr(0, 32 + 2 * 16 + 9), "record 2 cut short (9 of 16 bytes)"},
        {"folder", "", "not a regular file"},
        {"link loop", "", std::strerror(ELOOP)},
        {"out of order", archive_bytes("PWKNVARC", 1, 16, unsorted),
         "record 2 out of key order (2026-03-01T09:00:02.000 channel 3 attribute 0 after 2026-03-01T09:00:05.000 channel 3)"},
    };
    const std::string arc = root + "/Boiler/archive.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the node loaded in the previous case would go on answering and the new file
        // would never be read.
        qv_node_data::forget_all();
        std::error_code ec;
        // The previous case may have left a file, a folder or a link. remove_all clears any of
        // them and does not follow a link, and the error code keeps a missing path from throwing.
        std::filesystem::remove_all(arc, ec);
        // Folder and link loop cannot be expressed as bytes, so they are picked by name. The link
        // points at its own name, and opening it makes the system report ELOOP.
        if (std::string(c.name) == "folder")
            std::filesystem::create_directory(arc);
        else if (std::string(c.name) == "link loop")
            std::filesystem::create_symlink("archive.bin", arc);
        else
            write_file("Boiler/archive.bin", c.bytes);
        const std::string want = "unreadable archive " + arc + ": " + c.reason;
        std::string out, error;
        EXPECT_FALSE(qv_dump_archive(arc, out, error));
        EXPECT_EQ(error, want);

        com_ptr<IqvKNV> knv = local_knv();
        ASSERT_TRUE(knv);
        std::uint8_t status = 0;
        knv_value_request req{3, 0, 0, {}, 0, &status};
        DWORD sec = 0;
        WORD ms = 0;
        ASSERT_EQ(knv->ReadCurrent(1, &req, &sec, &ms), S_OK);
        EXPECT_FLOAT_EQ(f32(req.value), 71.5f);
        // Takes away any text left by earlier calls, so that the text compared below can only come
        // from GetArchive.
        com_take_error_text();
        com_ptr<IUnknown> unk;
        EXPECT_EQ(knv->GetArchive(unk.put()), E_FAIL);
        EXPECT_FALSE(unk);
        EXPECT_EQ(com_take_error_text(), want);
    }
    // The same records in order are served.
    qv_node_data::forget_all();
    std::error_code ec;
    std::filesystem::remove_all(arc, ec);
    // The header and records are the ones the spoiled cases were made from. Serving them shows
    // that each refusal came from what was changed and not from the data itself.
    write_file("Boiler/archive.bin", archive_bytes("PWKNVARC", 1, 16, sorted));
    com_ptr<IqvKNV> knv = local_knv();
    ASSERT_TRUE(knv);
    EXPECT_TRUE(archive_of(knv.get()));
}

// A damaged event log names its file and reason; the node keeps its values
// and archive, only its event log is refused.
TEST_F(MonitorTest, DamagedEventLogLeavesValuesAndArchive) {
    const std::string ev = root + "/Boiler/events.txt";
    // The message spells out the word TAB in angle brackets to show the expected layout; these are
    // not tab characters.
    const std::string fields = "ID<TAB>TIME<TAB>TYPE<TAB>SEVERITY<TAB>CHANNEL<TAB>CODE<TAB>TEXT";
    const std::string good = "1\t2026-03-01T08:00:00.000\t1\t100\tTEMP1\tTI-101\tfine\n";
    struct { const char* name; std::string text; std::string error; } cases[] = {
        {"bad time", "# ID\tTIME\tTYPE\tSEVERITY\tCHANNEL\tCODE\tTEXT\n" + good + "2\tyesterday\t1\t100\tTEMP1\tTI-101\tbad\n",
         ev + ": line 3: " + fields},
        {"missing fields", good + "2\t2026-03-01T08:00:01.000\t1\n", ev + ": line 2: " + fields},
        {"ids out of order", good + "1\t2026-03-01T08:00:01.000\t1\t100\tTEMP1\tTI-101\tagain\n", ev + ": line 2: ids must increase"},
        {"NUL", good + std::string("2\t2026-03-01T08:00:01.000\t1\t1\tA") + '\0' + "B\tC\tD\n", ev + ": line 2: NUL byte"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10), ev + ": line 1: " + fields},
        {"folder", "", ev + ": not a regular file"},
        {"link loop", "", ev + ": " + std::strerror(ELOOP)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv_node_data::forget_all();
        std::error_code ec;
        std::filesystem::remove_all(ev, ec);
        if (std::string(c.name) == "folder")
            std::filesystem::create_directory(ev);
        else if (std::string(c.name) == "link loop")
            std::filesystem::create_symlink("events.txt", ev);
        else
            write_file("Boiler/events.txt", c.text);
        com_take_error_text();
        com_ptr<IqvKNV> knv = local_knv();
        ASSERT_TRUE(knv) << com_take_error_text();
        std::uint8_t status = 0;
        knv_value_request req{3, 0, 0, {}, 0, &status};
        DWORD sec = 0;
        WORD ms = 0;
        ASSERT_EQ(knv->ReadCurrent(1, &req, &sec, &ms), S_OK);
        EXPECT_FLOAT_EQ(f32(req.value), 71.5f);
        // The archive is fetched while the event log is damaged, which shows that one bad file
        // does not take the other down with it.
        EXPECT_TRUE(archive_of(knv.get()));
        auto mgr = com_query<IqvEventManager>(knv.get());
        ASSERT_TRUE(mgr);
        GUID zero{};
        ASSERT_EQ(mgr->Connect(&zero), S_OK);
        com_ptr<IUnknown> log;
        // Cleared again right before the call under test, since creating the service and reading
        // from it came in between.
        com_take_error_text();
        EXPECT_EQ(mgr->GetEventLog(log.put()), E_FAIL);
        EXPECT_FALSE(log);
        EXPECT_EQ(com_take_error_text(), c.error);
        mgr->Disconnect();
        std::filesystem::remove_all(ev, ec);
    }
    qv_node_data::forget_all();
}

namespace {
// An archive over several index blocks: four channels a second, channel 3
// every tenth second, channel 5 on attributes 0 and 1 by turns, and an equal
// key now and then (equal keys may follow one another).
std::vector<knv_arc_record> blocks_of_records(std::uint32_t from, std::uint32_t seconds) {
    // A second gives channels 1, 2 and 5, so 2000 seconds make 6000 records, plus 200 of channel 3
    // and 286 repeats of channel 1, 6486 in all. Channels are visited in rising order and a repeat
    // directly follows its original, which keeps the result in key order as an archive requires.
    std::vector<knv_arc_record> out;
    for (std::uint32_t s = 0; s < seconds; ++s)
        for (std::uint16_t c : {1, 2, 3, 5}) {
            if (c == 3 && s % 10) continue;
            knv_arc_record r = rec(from + s, c);
            if (c == 5) r.flags = static_cast<std::uint8_t>(s % 2);
            // The value is the second's offset within this batch, so records of different seconds
            // differ in their bytes as well as their keys.
            std::memcpy(r.value, &s, 4);
            out.push_back(r);
            if (c == 1 && s % 7 == 0) out.push_back(r);
        }
    return out;
}

}  // namespace

// Searches through the index in memory, through readers' places and through
// records added after the index was made all find what a search of every
// record finds.
TEST_F(MonitorTest, ArchiveSearchesAgreeWithASearchOfEveryRecord) {
    std::vector<knv_arc_record> recs = blocks_of_records(t0900, 2000);
    // Guards the test itself: if the index step grew, the records might fit into a few blocks and
    // the search across blocks would hardly be exercised.
    ASSERT_GT(recs.size(), 10 * qv_archive_file::index_step);
    const std::string path = root + "/search.bin";
    write_file("search.bin", archive_bytes("PWKNVARC", 1, 16, recs));
    qv_archive_file f;
    ASSERT_TRUE(f.open(path, false));
    // The first two keys lie before and after every record, even after the later addition, so
    // searches that end at 0 and at the count are covered.
    std::vector<knv_arc_record> keys = {rec(0, 0), rec(t0900 + 5000, 0), recs.front(), recs.back()};
    for (std::size_t i = 0; i < recs.size(); i += 37) {
        keys.push_back(recs[i]);
        knv_arc_record k = recs[i];
        k.flags = static_cast<std::uint8_t>(k.flags + 1);   // between records
        keys.push_back(k);
    }
    qv_archive_hints hints;
    // Each place is a position with the record before it. The odd ones below the end, 1, 1401 and
    // 6485, also get the record at that position, while 700 and the end do not, so both forms of a
    // place are tried.
    for (std::size_t h : {std::size_t(1), std::size_t(700), std::size_t(1401), recs.size() - 1, recs.size()})
        hints.remember(h, recs[h - 1], h < recs.size() && h % 2 ? &recs[h] : nullptr);
    // The standard binary search over the same records in memory is the reference. Each key is
    // looked up with and without the remembered places, because those may speed up a search but
    // must not change its answer.
    auto agree = [&](std::uint64_t count) {
        for (const auto& k : keys) {
            auto want = static_cast<std::uint64_t>(std::lower_bound(recs.begin(), recs.begin() + static_cast<std::ptrdiff_t>(count), k, knv_arc_key_less) - recs.begin());
            EXPECT_EQ(f.lower_bound(k, count), want) << k.seconds << " " << k.channel;
            EXPECT_EQ(f.lower_bound(k, count, &hints), want) << k.seconds << " " << k.channel << " with places";
        }
    };
    agree(f.count());
    // The places at 1401 and beyond lie past this count, so they must not lead the search outside
    // the records it was told to use.
    agree(1000);   // fewer records than the index covers

    // Records added after the index was made are searched in the file.
    std::vector<knv_arc_record> more = blocks_of_records(t0900 + 2000, 900);
    // The file is appended to through a separate descriptor while f stays open, as another writer
    // would do it. The new seconds follow directly on the old ones, so key order holds.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size() * sizeof(knv_arc_record)), static_cast<ssize_t>(more.size() * sizeof(knv_arc_record)));
    ::close(fd);
    recs.insert(recs.end(), more.begin(), more.end());
    for (std::size_t i = recs.size() - more.size(); i < recs.size(); i += 29) keys.push_back(recs[i]);
    ASSERT_EQ(f.count(), recs.size());
    agree(f.count());
}

// Filtered page reads, from the first page to the last and by two readers
// in turn, give each page as a look through every record gives it: through
// the whole archive, and through periods that begin before the stretch its
// channels' positions cover, end after it (in records added since), or
// span records that outnumber those the positions covered.
TEST_F(MonitorTest, FilteredPagesGiveEveryRecordThatPasses) {
    std::vector<knv_arc_record> recs = blocks_of_records(t0900, 2000);
    const std::string path = root + "/Boiler/archive.bin";
    write_file("Boiler/archive.bin", archive_bytes("PWKNVARC", 1, 16, recs));
    qv_node_data::forget_all();
    auto knv = local_knv();
    ASSERT_TRUE(knv);
    auto arc = archive_of(knv.get());
    ASSERT_TRUE(arc);
    std::uint16_t many[20];
    // Only channels 1, 3 and 5 of these twenty have records; the others must simply add nothing.
    for (int i = 0; i < 20; ++i) many[i] = static_cast<std::uint16_t>(i * 2 + 1);   // 1, 3, 5, ...
    std::uint16_t two[] = {2}, three[] = {3}, five[] = {5}, four[] = {4}, one_five[] = {1, 5};
    std::uint8_t attr1[] = {1}, attr0[] = {0}, attr01[] = {0, 1};
    // One client's way through the archive: its filters and page size, the key its next page
    // starts from, and whether it has finished. The record total serves the failure messages and
    // the check that paging really took place.
    struct reader {
        const char* name;
        knv_arc_channel_list* channels;
        knv_arc_attr_list* attrs;
        int max;
        knv_arc_key from{}, end{};
        std::size_t records = 0;
        bool done = false;
    };
    knv_arc_channel_list c_two{1, two}, c_three{1, three}, c_five{1, five}, c_four{1, four}, c_one_five{2, one_five},
        c_many{20, many};
    knv_arc_attr_list a1{1, attr1, 64, 0}, a0{1, attr0, 64, 0}, a01{2, attr01, 64, 0};
    std::vector<reader> readers = {
        {"every record", nullptr, nullptr, 1000},
        {"channel 2", &c_two, nullptr, 256},
        {"channel 3", &c_three, nullptr, 7},
        {"channel 4, which has no records", &c_four, nullptr, 16},
        {"channels 1 and 5 on attribute 1", &c_one_five, &a1, 300},
        {"channel 5 on attribute 1", &c_five, &a1, 100},
        {"channels 1 and 5 on attributes 0 and 1", &c_one_five, &a01, 64},
        {"twenty channels on attribute 0", &c_many, &a0, 512},
    };
    // The page from r.from, looked for in every record.
    auto page_of = [&](const reader& r) {
        // Applies the rules of ReadRecords in the plainest way: a null list lets everything
        // through, attributes are compared without the upper flag bits, both end keys are
        // inclusive, and the page stops at the reader's maximum.
        std::vector<knv_arc_record> out;
        for (const auto& x : recs) {
            if (static_cast<int>(out.size()) == r.max) break;
            bool ch = !r.channels || std::find(r.channels->channels, r.channels->channels + r.channels->count, x.channel) !=
                                         r.channels->channels + r.channels->count;
            bool at = !r.attrs || std::find(r.attrs->attributes, r.attrs->attributes + r.attrs->count, x.flags & 0x3F) !=
                                      r.attrs->attributes + r.attrs->count;
            if (ch && at && knv_arc_key_compare(x, r.from) >= 0 && knv_arc_key_compare(x, r.end) <= 0) out.push_back(x);
        }
        return out;
    };
    // Two readers at a time take a page each in turn, from start to end.
    std::vector<knv_arc_record> page(1000);
    // Pairs each reader with the next one and lets them alternate, so anything the archive
    // remembers from one reader's page is put to the test by another's before it is used again. An
    // ASSERT that fails in here leaves only this lambda, not the test.
    auto read_all = [&](const knv_arc_key& start, const knv_arc_key& end) {
        for (std::size_t a = 0; a < readers.size(); ++a) {
            std::size_t b = (a + 1) % readers.size();
            for (auto* r : {&readers[a], &readers[b]}) {
                r->from = start;
                r->end = end;
                r->records = 0;
                r->done = false;
            }
            while (!readers[a].done || !readers[b].done)
                for (auto* r : {&readers[a], &readers[b]}) {
                    if (r->done) continue;
                    int n = -1, status = -1;
                    ASSERT_EQ(arc->ReadRecords(&r->from, &r->end, 0, r->channels, r->attrs, r->max, &n, page.data(), &status), S_OK);
                    ASSERT_EQ(status, 0);
                    const std::vector<knv_arc_record> want = page_of(*r);
                    ASSERT_EQ(static_cast<std::size_t>(n), want.size()) << r->name << " after " << r->records;
                    if (!want.empty()) {
                        // Comparing whole records catches a wrong value or flag, which a
                        // comparison of keys or counts would miss.
                        EXPECT_EQ(std::memcmp(page.data(), want.data(), want.size() * sizeof(knv_arc_record)), 0) << r->name;
                    }
                    r->records += want.size();
                    // Only a page that is not full ends a reader. If the last records fill a page
                    // exactly, one more read returns 0 and ends it then, which is why the next key
                    // is taken only when n is above 0.
                    r->done = n < r->max;
                    if (n > 0) {
                        // The key after the last record (its attribute + 1; none here is 63).
                        r->from = page[static_cast<std::size_t>(n) - 1];
                        // The expected page is worked out from this same key, so equal keys that
                        // fall across a page break are treated alike on both sides.
                        r->from.flags = static_cast<std::uint8_t>((r->from.flags & 0x3F) + 1);
                    }
                }
            // Channel 4 has no records and is the one reader that may finish without a second
            // page.
            if (readers[a].channels != &c_four) {
                EXPECT_GT(readers[a].records, static_cast<std::size_t>(readers[a].max)) << readers[a].name << ": more than one page";
            }
        }
    };
    // Adds to the file behind the open archive and to recs together, since page_of looks in recs.
    // The caller must start at the second after the last batch, or the file would lose its key
    // order.
    auto append = [&](std::uint32_t from, std::uint32_t seconds) {
        std::vector<knv_arc_record> more = blocks_of_records(from, seconds);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const auto bytes = static_cast<ssize_t>(more.size() * sizeof(knv_arc_record));
        ASSERT_EQ(::write(fd, more.data(), static_cast<std::size_t>(bytes)), bytes);
        ::close(fd);
        recs.insert(recs.end(), more.begin(), more.end());
    };
    {
        SCOPED_TRACE("positions of the whole archive");
        // Both ends fall inside a second, between its channels, so the limits are tested on the
        // full key and not just on the time.
        read_all(key_at(t0900 + 3, 0, 2, 0), key_at(t0900 + 1400, 0, 3, 0));
    }
    // Positions of the last 3,000 records only (from about second 1,300 on).
    const std::uint64_t most = qv_archive_file::max_positioned.exchange(3000);
    // The node is loaded again so that its positions are made under the lower limit; those made
    // before would still cover the whole archive.
    qv_node_data::forget_all();
    knv = local_knv();
    arc = archive_of(knv.get());
    ASSERT_TRUE(arc);
    {
        SCOPED_TRACE("from before the positions into them");
        read_all(key_at(t0900 + 3, 0, 2, 0), key_at(t0900 + 1700, 0, 3, 0));
    }
    append(t0900 + 2000, 300);
    {
        SCOPED_TRACE("from the positions into records added since");
        read_all(key_at(t0900 + 1600, 0, 2, 0), key_at(t0900 + 2250, 0, 5, 1));
    }
    append(t0900 + 2300, 3000);
    {
        SCOPED_TRACE("records added since outnumber those positioned");
        // The 3000 added seconds bring over 9000 records, well above the 3000 that were
        // positioned. The end key lies one second after the last record, so the read runs to the
        // end of the file.
        read_all(key_at(t0900 + 1500, 0, 0, 0), key_at(t0900 + 5300, 0, 0, 0));
    }
    // A file written anew in place under the positions (every record now of
    // channel 1) gives no record of another channel to a read of channel 2.
    for (auto& r : recs) r.channel = 1;
    // The node is deliberately not dropped here: the archive object opened earlier must cope with
    // a file of the same length whose content has changed.
    write_file("Boiler/archive.bin", archive_bytes("PWKNVARC", 1, 16, recs));
    {
        knv_arc_key from = key_at(t0900 + 1500, 0, 0, 0), to = key_at(t0900 + 5300, 0, 0, 0);
        int n = -1, status = -1;
        ASSERT_EQ(arc->ReadRecords(&from, &to, 0, &c_two, nullptr, 1000, &n, page.data(), &status), S_OK);
        // The number of records is left open and an empty page passes too. What must hold is that
        // nothing returned belongs to another channel.
        for (int j = 0; j < n; ++j) ASSERT_EQ(page[static_cast<std::size_t>(j)].channel, 2) << j;
    }
    // The limit is shared by every archive in the process, so the earlier value is put back, and
    // the node loaded under the lower one is dropped, before other tests run.
    qv_archive_file::max_positioned = most;
    qv_node_data::forget_all();
}
