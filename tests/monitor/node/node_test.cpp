// Nodes on other hosts: two node daemons on 127.0.0.2 and 127.0.0.3 serve the
// two nodes of a project; templates, task runs and the interfaces read them
// as they read nodes of this computer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "monitor/api/qv_interfaces.h"
#include "monitor/node/knv_client.h"
#include "server/run_factory.h"
#include "server/task_manager.h"
#include "tests/monitor/node/node_daemon.h"
#include "tests/monitor/node/node_proxy.h"
#include "tests/monitor/node/test_certificates.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/engine_probe.h"
#include "tests/support/files.h"
#include "tests/tools/render_lib.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t arc_base = 1772355600;   // 2026-03-01T09:00:00
constexpr int arc_records = 3000;                // Turbine: three pages of 1024 and more

class NodeDaemonTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        // The plant with its two nodes on two hosts.
        std::string prj = read_whole_file(project);
        prj.replace(prj.find("node 0 Boiler"), 13, "node 0 Boiler host=127.0.0.2");
        prj.replace(prj.find("host=127.0.0.254"), 16, "host=127.0.0.3");
        write_file("plant.qvp", prj);
        std::ostringstream arc;
        for (int i = 0; i < arc_records; ++i)
            arc << (arc_base + i / 2) << ' ' << 1 << ' ' << (i % 2 ? 3 : 0) << ' ' << (2900 + i % 200) << '\n';
        write_file("Turbine/archive.txt", arc.str());
        std::string error;
        ASSERT_TRUE(qv_build_archive(root + "/Turbine/archive.txt", root + "/Turbine/archive.bin", error)) << error;
        token_file = root + "/token";
        write_secret(token_file, "s3cret-shared-token\n");
        setenv("PAGEWELL_KNV_TOKEN_FILE", token_file.c_str(), 1);
        setenv("PAGEWELL_HOME", root.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", (root + "/registry").c_str(), 1);
        // Both daemons on one free port, on their two addresses.
        for (int tries = 0; tries < 5 && !boiler.port; ++tries) {
            ASSERT_TRUE(start(boiler, "Boiler", "127.0.0.2", 0));
            if (!start(turbine, "Turbine", "127.0.0.3", boiler.port)) {
                boiler.kill_now();
                boiler.port = 0;
            }
        }
        ASSERT_NE(boiler.port, 0);
        setenv("PAGEWELL_KNV_PORT", std::to_string(boiler.port).c_str(), 1);
    }
    void TearDown() override {
        knv_client_set_call_hook({});
        boiler.stop();
        turbine.stop();
        unsetenv("PAGEWELL_KNV_TOKEN_FILE");
        unsetenv("PAGEWELL_KNV_PORT");
        unsetenv("PAGEWELL_KNV_TLS_CA");
        plant_fixture::TearDown();
    }

    void write_secret(const std::string& path, const std::string& text, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    bool start(node_daemon& d, const std::string& node, const std::string& address, int port) {
        return d.start({"--project", project, "--node", node, "--listen", address + ":" + std::to_string(port), "--token-file",
                        token_file},
                       root + "/" + node + ".log");
    }

    // The Boiler's log: 300 events a second apart from 08:00, of severity 0,
    // 100 and 200 in turn; its daemon started anew to serve them.
    bool boiler_with_300_events() {
        std::ostringstream ev;
        ev << "# ID\tTIME\tTYPE\tSEVERITY\tCHANNEL\tCODE\tTEXT\n";
        for (int i = 0; i < 300; ++i) {
            char line[160];
            std::snprintf(line, sizeof line, "%d\t2026-03-01T08:%02d:%02d.000\t%d\t%d\tTEMP1\tTI-101\tEvent %d\n", i + 1, i / 60,
                          i % 60, 1 + i % 3, 100 * (i % 3), i);
            ev << line;
        }
        write_file("Boiler/events.txt", ev.str());
        boiler.stop();
        return start(boiler, "Boiler", "127.0.0.2", boiler.port);
    }

    render_result render(const std::vector<std::string>& exprs) { return render_expressions(root, project, exprs, "", &page); }
    // A task of the engine that writes the template (in the root) to out.html.
    rc_ptr<qvdoc_task> add_page_task(qvdoc_task_manager& engine, const std::string& name) {
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root + "/" + name;
        s.DstPath = root + "/out.html";
        return engine.add_task(s);
    }
    std::vector<std::string> shown() const { return page_paragraphs(page); }

    std::string token_file, page;
    node_daemon boiler, turbine;
};

const std::vector<std::string> plant_page = {
    "NAME(CHAN('TEMP1', 0, 'Boiler'))",
    "GETVAL(CHAN('TEMP1', 0, 'Boiler'))",
    "GETVAL(CHAN('PUMP1', 45, 'Boiler'))",
    "GETVAL(CHAN('SPEED', 0, 'Turbine'))",
    "AVG(RNSTAT(CHAN('TEMP1', 0, 'Boiler'), 1772355600, 1772355660))",
    "AVG(RTSTAT(CHAN('SPEED', 0, 'Turbine'), 1772355600, 1772357100))",
    "MAX(RNSTAT(CHAN('SPEED', 3, 'Turbine'), 1772355600, 1772357100))",
    "SIZE(READVAL(CHAN('SPEED', 0, 'Turbine'), 1772355600, 1772357100))",
    "SIZE(SELCHAN(2, 0, 0))",
    "SIZE(EVENTS('Boiler'))",
};

TEST_F(NodeDaemonTest, ATemplateReadsBothRemoteNodesAsItReadsThemInProcess) {
    render_result r = render(plant_page);
    ASSERT_EQ(r.status, render_written);
    EXPECT_TRUE(r.failed_nodes.empty());
    std::vector<std::string> remote = shown();
    ASSERT_EQ(remote.size(), plant_page.size());
    EXPECT_EQ(remote[0], "TEMP1");
    EXPECT_EQ(remote[1], "71.5");
    EXPECT_EQ(remote[3], "3000");
    EXPECT_EQ(remote[7], "1500") << "a series over two full pages and a part";
    for (const auto& v : remote) EXPECT_NE(v.substr(0, 1), "#") << page;

    // The same page with both hosts served in this process.
    boiler.stop();
    turbine.stop();
    qv_serve_host("127.0.0.2", root + "/Boiler");
    qv_serve_host("127.0.0.3", root + "/Turbine");
    r = render(plant_page);
    EXPECT_TRUE(r.failed_nodes.empty());
    EXPECT_EQ(shown(), remote);
}

// An event list through the daemon reads as in process, in fewer calls than
// reads: each read's seek goes with its request, and records come ahead.
TEST_F(NodeDaemonTest, EventListsTakeOneCallAReadAndMatchTheNodeInProcess) {
    ASSERT_TRUE(boiler_with_300_events());
    const std::vector<std::string> lists = {
        "SIZE(EVENTS('Boiler'))",
        "EVENTS('Boiler')",
        "SIZE(EVENTS('Boiler', EFILTER(1772352000 + 120, 1772352000 + 239)))",
    };
    int calls = 0;
    knv_client_set_call_hook([&](const char* method) { calls += std::strcmp(method, "EventLog") == 0; });
    render_result r = render(lists);
    knv_client_set_call_hook({});
    ASSERT_EQ(r.status, render_written);
    EXPECT_TRUE(r.failed_nodes.empty());
    std::vector<std::string> remote = shown();
    ASSERT_EQ(remote.size(), lists.size());
    EXPECT_EQ(remote[0], "300");
    EXPECT_EQ(remote[2], "120");
    // Opened with the event connection; two listings of 300, each in four
    // reads (128, 127, 45, none) that take three calls: the first clears the
    // filter and asks for the rest ahead, the second is answered from what
    // came ahead; one of 120 (a filter cleared and set in one call, two
    // reads); closed with the release. An opening, a seek, a filter cleared
    // or a close of its own, or a read that nothing came ahead for, would
    // each add a call.
    EXPECT_EQ(calls, 2 * 3 + (1 + 2) + 1);

    boiler.stop();
    qv_serve_host("127.0.0.2", root + "/Boiler");
    r = render(lists);
    EXPECT_TRUE(r.failed_nodes.empty());
    EXPECT_EQ(shown(), remote);
}

// What a log gives for each operation of a script, as hr and record ids;
// reads without a seek, seeks to other bookmarks, filters and closing
// between reads that records came ahead for.
std::string log_transcript(IqvKNV* knv) {
    struct sink final : com_object<IqvEventClient> {
        HRESULT Notify1() override { return S_OK; }
        HRESULT Notify2(int) override { return S_OK; }
        HRESULT Notify3(int) override { return S_OK; }
        HRESULT OnStatus(int status) override {
            out += " status " + std::to_string(status);
            return S_OK;
        }
        HRESULT OnRecords(int, const knv_event_record* r, int n, int) override {
            out += " [";
            for (int i = 0; i < n; ++i) {
                if (i) out += ' ';
                out += std::to_string(r[i].id);
            }
            out += "]";
            return S_OK;
        }
        std::string out;
    };
    auto mgr = com_query<IqvEventManager>(knv);
    GUID zero{};
    // A connection whose log nobody asks for, then one whose log is used
    // before it is opened.
    if (!mgr || mgr->Connect(&zero) != S_OK || mgr->Disconnect() != S_OK) return "no connection";
    if (mgr->Connect(&zero) != S_OK) return "no connection";
    com_ptr<IUnknown> unk;
    mgr->GetEventLog(unk.put());
    auto log = com_query<IqvEventLog>(unk.get());
    auto cpc = com_query<IConnectionPointContainer>(unk.get());
    com_ptr<IConnectionPoint> cp;
    if (!log || !cpc || cpc->FindConnectionPoint(IID_IqvEventClient, cp.put()) != S_OK) return "no log";
    auto* s = new sink;
    DWORD cookie = 0;
    cp->Advise(s->unknown(), &cookie);
    knv_event_filter odd{};
    odd.min_severity = 100;
    odd.max_severity = 100;
    std::string out;
    auto note = [&](const char* what, HRESULT hr) {
        pump_thread_messages();
        out += std::string("\n") + what + " " + std::to_string(hr) + s->out;
        s->out.clear();
    };
    note("read 1 unopened", log->RequestRecords(1));
    note("open", log->Open(1));
    note("read 100", log->RequestRecords(100));
    note("read 100 on", log->RequestRecords(100));   // no seek: goes on after the last given
    note("bookmark 200", log->SeekBookmark(200));
    note("read 50", log->RequestRecords(50));
    note("bookmark 249", log->SeekBookmark(249));
    note("read 30", log->RequestRecords(30));
    note("bookmark 10", log->SeekBookmark(10));        // back, past what came ahead
    note("read 5", log->RequestRecords(5));
    note("read 5 on", log->RequestRecords(5));
    note("filter", log->SetFilter(0, 1, &odd));
    note("read 7 on", log->RequestRecords(7));
    note("clear", log->ClearFilter());
    note("read 3 on", log->RequestRecords(3));
    for (int i = 0; i < 10; ++i) note("first", log->SeekFirst());   // more seeks than wait together
    note("read 2", log->RequestRecords(2));
    for (int i = 0; i < 8; ++i) note("first", log->SeekFirst());    // as many as wait together, after records came ahead
    note("read 6", log->RequestRecords(6));
    note("last", log->SeekLast());
    note("read 4", log->RequestRecords(4));
    note("position", log->SeekPosition(295, 0));
    note("read 10", log->RequestRecords(10));
    note("close", log->Open(0));
    note("read 1", log->RequestRecords(1));
    cp->Unadvise(cookie);
    s->Release();
    mgr->Disconnect();
    return out;
}

// The same operations through the daemon and in process give the same
// records and answers, however many came ahead of a read.
TEST_F(NodeDaemonTest, AnEventLogThroughTheDaemonAnswersAsInProcess) {
    ASSERT_TRUE(boiler_with_300_events());
    std::string remote;
    {
        auto knv = create_on(u"127.0.0.2");
        ASSERT_TRUE(knv);
        remote = log_transcript(knv.get());
    }
    boiler.stop();
    qv_serve_host("127.0.0.2", root + "/Boiler");
    auto knv = create_on(u"127.0.0.2");
    ASSERT_TRUE(knv);
    std::string local = log_transcript(knv.get());
    EXPECT_NE(local.find("read 100 on 0 [101 102"), std::string::npos) << local;
    EXPECT_EQ(remote, local);
}

// What a client asks first comes with the session and the event connection,
// and answers only the first such call; an answer that another call came
// after is asked for again.
TEST_F(NodeDaemonTest, TheFirstAnswersComeWithTheSessionAndTheEventConnection) {
    std::vector<std::string> calls;
    knv_client_set_call_hook([&](const char* method) { calls.emplace_back(method); });
    auto server_count = [](IqvKNV* knv) {
        int n = -1;
        HRESULT hr = com_query<IqvChBrowser>(knv)->GetServerCount(&n);
        return std::to_string(hr) + " " + std::to_string(n);
    };
    auto has_archive = [](IqvKNV* knv) {
        com_ptr<IUnknown> unk;
        HRESULT hr = knv->GetArchive(unk.put());
        return std::to_string(hr) + (com_query<IBwRegArchive>(unk.get()) ? " archive" : " none");
    };
    using names = std::vector<std::string>;
    {
        auto knv = create_on(u"127.0.0.2");
        ASSERT_TRUE(knv);
        EXPECT_EQ(server_count(knv.get()), "0 1");
        EXPECT_EQ(has_archive(knv.get()), "0 archive");
        EXPECT_EQ(calls, names{"Open"});
        EXPECT_EQ(server_count(knv.get()), "0 1");
        EXPECT_EQ(has_archive(knv.get()), "0 archive");
        EXPECT_EQ(calls, (names{"Open", "GetServerCount", "GetArchive"}));
        auto mgr = com_query<IqvEventManager>(knv.get());
        GUID zero{};
        ASSERT_EQ(mgr->Connect(&zero), S_OK);
        com_ptr<IUnknown> unk;
        ASSERT_EQ(mgr->GetEventLog(unk.put()), S_OK);
        auto log = com_query<IqvEventLog>(unk.get());
        ASSERT_TRUE(log);
        EXPECT_EQ(log->Open(1), S_OK);
        EXPECT_EQ(calls, (names{"Open", "GetServerCount", "GetArchive", "ConnectEvents"}));
    }
    calls.clear();
    auto knv = create_on(u"127.0.0.2");
    ASSERT_TRUE(knv);
    WORD state = 0;
    ASSERT_EQ(knv->GetState(&state), S_OK);
    EXPECT_EQ(has_archive(knv.get()), "0 archive");
    EXPECT_EQ(calls, (names{"Open", "GetState", "GetArchive"}));
    // A log that came with the connection and that nobody asked for is released.
    auto mgr = com_query<IqvEventManager>(knv.get());
    GUID zero{};
    ASSERT_EQ(mgr->Connect(&zero), S_OK);
    ASSERT_EQ(mgr->Disconnect(), S_OK);
    EXPECT_EQ(calls, (names{"Open", "GetState", "GetArchive", "ConnectEvents", "EventLog", "DisconnectEvents"}));
    knv_client_set_call_hook({});
}

// Every log that came with a connection and that nobody asked for is
// released, also when connections are made on several threads at once: the
// session still holds all the logs a session may have.
TEST_F(NodeDaemonTest, LogsThatComeWithConnectionsAndAreNotAskedForAreReleased) {
    auto knv = create_on(u"127.0.0.2");
    ASSERT_TRUE(knv);
    auto mgr = com_query<IqvEventManager>(knv.get());
    GUID zero{};
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(mgr->Connect(&zero), S_OK);
        if (i % 2) {
            ASSERT_EQ(mgr->Disconnect(), S_OK);
        }
    }
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) connected += mgr->Connect(&zero) == S_OK;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(connected, 200);
    std::vector<com_ptr<IUnknown>> logs(64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(mgr->GetEventLog(logs[i].put()), S_OK) << "log " << i;
    com_ptr<IUnknown> one_more;
    EXPECT_EQ(mgr->GetEventLog(one_more.put()), E_OUTOFMEMORY);
}

TEST_F(NodeDaemonTest, TheRenderProgramReadsBothNodes) {
    write_file("page.html", "<HTML>\n<HEAD>\n<!--$QV DOC PRJ='" + project +
                                "'-->\n</HEAD>\n<BODY>\n<P><!--$QV ELT VALUE=GETVAL(CHAN('TEMP1', 0, 'Boiler'))--></P>\n"
                                "<P><!--$QV ELT VALUE=GETVAL(CHAN('SPEED', 0, 'Turbine'))--></P>\n</BODY>\n</HTML>\n");
    const std::string render = std::string(RENDER_PATH) + " " + root + "/page.html " + root + " CLI .html >";
    ASSERT_EQ(std::system((render + root + "/render.out 2>" + root + "/render.err").c_str()), 0) << read_whole_file(root + "/render.err");
    page = read_whole_file(root + "/CLI.html");
    EXPECT_EQ(shown(), (std::vector<std::string>{"71.5", "3000"}));
    // It ends without tearing down the client, its output written all the
    // same; output that cannot be written fails the run.
    EXPECT_EQ(read_whole_file(root + "/render.out"), "CLI.html\n");
    const int full = std::system((render + "/dev/full 2>" + root + "/render.err").c_str());
    EXPECT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 2) << full;
    EXPECT_NE(read_whole_file(root + "/render.err").find("render: cannot write the names of the files written: No space left on device"),
              std::string::npos)
        << read_whole_file(root + "/render.err");
}

TEST_F(NodeDaemonTest, ArchivePagesAndEventsMatchTheNodeInProcess) {
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.3");
    ASSERT_TRUE(knv);
    com_ptr<IqvKNV> local;
    ASSERT_EQ(qv_create_node_service(root + "/Turbine", IID_IqvKNV, local.put_void()), S_OK);
    com_ptr<IBwRegArchive> ra = archive_of(knv.get()), la = archive_of(local.get());
    ASSERT_TRUE(ra && la);

    // Paged to the end in small pages, once straight on and once with a read
    // elsewhere between two pages (the read-ahead stream must not leak into it).
    std::uint8_t at[] = {0};
    knv_arc_attr_list attrs{1, at, 64, 0};
    for (int interrupt = 0; interrupt < 2; ++interrupt) {
        std::vector<knv_arc_record> got[2];
        IBwRegArchive* arcs[2] = {ra.get(), la.get()};
        for (int side = 0; side < 2; ++side) {
            knv_arc_key start{}, end{};
            start.seconds = arc_base;
            end.seconds = arc_base + 1000;
            knv_arc_record page[100];
            for (int pages = 0; pages < 100; ++pages) {
                int n = -1, status = -1;
                ASSERT_EQ(arcs[side]->ReadRecords(&start, &end, 0, nullptr, &attrs, 100, &n, page, &status), S_OK);
                ASSERT_EQ(status, 0);
                got[side].insert(got[side].end(), page, page + n);
                if (interrupt && pages == 3) {
                    knv_arc_key s2{}, e2{};
                    s2.seconds = arc_base + 10;
                    e2.seconds = arc_base + 11;
                    int m = 0;
                    knv_arc_record other[100];
                    ASSERT_EQ(arcs[side]->ReadRecords(&s2, &e2, 0, nullptr, nullptr, 100, &m, other, &status), S_OK);
                    EXPECT_EQ(m, 2);
                }
                if (n < 100) break;
                knv_arc_record last = page[n - 1];
                start = last;
                start.flags = static_cast<std::uint8_t>(start.flags + 1);   // the next key after it
            }
        }
        ASSERT_EQ(got[0].size(), 1000u) << "the end key comes before channel 1 of its second";
        ASSERT_EQ(got[0].size(), got[1].size());
        EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(knv_arc_record)), 0);
    }

    knv_time first{}, last{};
    int status = -1;
    EXPECT_EQ(ra->GetTimeRange(&first, &last, &status), S_OK);
    EXPECT_EQ(first.seconds, arc_base);
    EXPECT_EQ(last.seconds, arc_base + arc_records / 2 - 1);

    WORD ch[] = {1, 1};
    std::uint8_t ats[] = {0, 3};
    knv_arc_attr_list at2{2, ats, 64, 0};
    knv_arc_record rv[2], lv[2];
    int s1 = -1, s2 = -1;
    EXPECT_EQ(ra->ReadValuesAt(knv_time{arc_base + 100, 0}, knv_time{0, 0}, 2, ch, 0, &at2, rv, &s1), S_OK);
    EXPECT_EQ(la->ReadValuesAt(knv_time{arc_base + 100, 0}, knv_time{0, 0}, 2, ch, 0, &at2, lv, &s2), S_OK);
    EXPECT_EQ(std::memcmp(rv, lv, sizeof rv), 0);

    // The shared status byte of a current-value read: an unknown channel marks it.
    std::uint8_t shared = 0;
    knv_value_request req[2] = {{1, 0, 0, {}, 0, &shared}, {77, 0, 0, {}, 0, &shared}};
    DWORD sec = 0;
    WORD ms = 0;
    EXPECT_EQ(knv->ReadCurrent(2, req, &sec, &ms), S_FALSE);
    EXPECT_EQ(shared, 1);
    float speed;
    std::memcpy(&speed, req[0].value, 4);
    EXPECT_EQ(speed, 3000.0f);

    auto browser = com_query<IqvChBrowser>(knv.get());
    ASSERT_TRUE(browser);
    int servers = 0;
    knv_server_info* infos = nullptr;
    ASSERT_EQ(browser->GetServerInfos(&servers, &infos), S_OK);
    ASSERT_EQ(servers, 1);
    EXPECT_EQ(std::u16string(infos[0].name), u"Turbine");
    CoTaskMemFree(infos);
}

// A trend whose pens' channels come against their own order (LEVEL 7,
// TEMP1 3, PUMP1 4): its span goes through one stream, read early and then
// drawn, and its image is the one drawn in process.
TEST_F(NodeDaemonTest, ATrendOfChannelsOutOfOrderReadsItsSpanInOneStream) {
    constexpr std::uint32_t noon = 1772366400;
    std::ostringstream arc;
    for (std::uint32_t s = 0; s < 3000; ++s) {
        arc << (noon - 3000 + s) << " 3 0 " << (40 + s % 50) << "\n" << (noon - 3000 + s) << " 7 0 " << (s % 90) << "\n";
        if (s % 10 == 0) arc << (noon - 3000 + s) << " 4 0 " << (s / 10 % 2) << " i\n";
    }
    write_file("Boiler/archive.txt", arc.str());
    std::string error;
    ASSERT_TRUE(qv_build_archive(root + "/Boiler/archive.txt", root + "/Boiler/archive.bin", error)) << error;
    boiler.stop();
    ASSERT_TRUE(start(boiler, "Boiler", "127.0.0.2", boiler.port));
    write_file("trend.html", "<HTML><HEAD><!--$QV DOC PRJ='" + project +
                                 "'--></HEAD><BODY>\n<OBJECT ID=trend CLASSID=\"CLSID:{A362D44C-64B1-45A7-8F02-A04D6C65AFC2}\" "
                                 "WIDTH=400 HEIGHT=250><!--$QV ELT IMAGE_TYPE=1 DT=3000 CHANNEL=LIST(CHAN('LEVEL', 0, 'Boiler'), "
                                 "CHAN('TEMP1', 0, 'Boiler'), CHAN('PUMP1', 0, 'Boiler')) COLOR=LIST('red', 'green', 'blue') "
                                 "MINVAL=0 MAXVAL=LIST(100, 100, 2) --></OBJECT>\n</BODY></HTML>\n");
    auto draw = [&] {
        render_request req;
        req.template_path = root + "/trend.html";
        req.output_folder = root;
        req.base_name = "TREND";
        req.extension = ".html";
        req.run_time = static_cast<std::int32_t>(noon);
        render_result r = render_template(req);
        EXPECT_EQ(r.status, render_written);
        EXPECT_TRUE(r.failed_nodes.empty());
        EXPECT_EQ(r.produced_files.size(), 1u);
        return r.produced_files.empty() ? std::string() : read_whole_file(root + "/" + r.produced_files[0]);
    };
    int streams = 0;
    knv_client_set_call_hook([&](const char* method) { streams += std::strcmp(method, "ReadRecords") == 0; });
    const std::string remote = draw();
    knv_client_set_call_hook({});
    EXPECT_EQ(streams, 1) << "6,300 records in pages of 1,024";

    boiler.stop();
    qv_serve_host("127.0.0.2", root + "/Boiler");
    const std::string local = draw();
    ASSERT_FALSE(local.empty());
    EXPECT_TRUE(remote == local) << "the image drawn through the daemon differs";
}

TEST_F(NodeDaemonTest, ADaemonKilledMidRunFailsItsNodeAndTheNextRunRecovers) {
    write_file("report.htm",
               "<HTML>\r\n<HEAD>\r\n<!--$QV DOC PRJ='" + project + "'-->\r\n</HEAD>\r\n<BODY>\r\n"
               "<P><!--$QV ELT VALUE=GETVAL(CHAN('TEMP1', 0, 'Boiler'))--></P>\r\n"
               "<P><!--$QV ELT VALUE=GETVAL(CHAN('SPEED', 0, 'Turbine'))--></P>\r\n"
               "<P><!--$QV ELT VALUE=GETVAL(CHAN('SPEED', 0, 2))--></P>\r\n"
               "<P><!--$QV ELT VALUE=NAME(CHAN('SPEED', 0, 2))--></P>\r\n"
               "<P><!--$QV ELT VALUE=AVG(RNSTAT(CHAN('SPEED', 0, 2), 1772355600, 1772357100))--></P>\r\n"
               "</BODY>\r\n</HTML>\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    engine.set_clock([] { return 1772366400u; });
    engine.load();
    rc_ptr<qvdoc_task> task = add_page_task(engine, "report.htm");
    auto run = [&] {
        engine.run_now(task.get(), false);
        engine.scheduler_tick();
        page = read_whole_file(root + "/out.html");
        return shown();
    };
    auto log_text = [&] { return read_daily_logs(root); };

    // The Turbine's daemon dies after its node answered the first value.
    int reads = 0;
    knv_client_set_call_hook([&](const char* method) {
        if (std::strcmp(method, "ReadCurrent") == 0 && ++reads == 3) turbine.kill_now();
    });
    std::vector<std::string> first = run();
    EXPECT_EQ(first, (std::vector<std::string>{"71.5", "3000", "#GETVAL:ERROR#", "SPEED", "#RSTAT:ERROR#"}));
    EXPECT_NE(log_text().find("Error connecting to KNV: 127.0.0.3"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("127.0.0.2"), std::string::npos) << "the other node kept working";

    // The daemon is back on its address and port: the next run reads the node again.
    knv_client_set_call_hook({});
    ASSERT_TRUE(start(turbine, "Turbine", "127.0.0.3", boiler.port));
    std::string before = log_text();
    std::vector<std::string> second = run();
    EXPECT_EQ(second[1], "3000");
    EXPECT_EQ(second[2], "3000");
    EXPECT_NE(second[4].substr(0, 1), "#");
    EXPECT_EQ(log_text(), before) << "no failure this time";

    // Both daemons stopped and started again between two runs: the
    // connections kept from the run before went with them, and new ones
    // read both nodes.
    boiler.stop();
    turbine.stop();
    ASSERT_TRUE(start(boiler, "Boiler", "127.0.0.2", boiler.port));
    ASSERT_TRUE(start(turbine, "Turbine", "127.0.0.3", boiler.port));
    std::vector<std::string> third = run();
    EXPECT_EQ(third, second);
    EXPECT_EQ(log_text(), before) << "no failure after the restart either";
    engine.stop();
}

// A command channel on a node of another host: read and reset through its
// daemon, and the daemon's death is a lost connection that is noted once.
TEST_F(NodeDaemonTest, ACommandChannelOnARemoteNodeStartsItsTask) {
    std::uint32_t clock = 1772366400u;
    qvdoc_task_manager engine;
    engine.set_clock([&] { return clock; });
    engine.load();
    qvdoc_task_settings s;
    s.reset();
    s.SrcPath = root + "/none.htm";
    s.DstPath = root + "/out.html";
    s.Flags |= TF_BY_COMMAND;
    s.Cmd.Project = project;
    s.Cmd.NodeID = 0;
    s.Cmd.ChannelID = 4;  // PUMP1 on the Boiler, host 127.0.0.2
    s.Cmd.AttrID = 0;
    s.Cmd.ChannelType = 1;
    s.Cmd.Value = 2;
    rc_ptr<qvdoc_task> task = engine.add_task(s);
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.2");
    ASSERT_TRUE(knv);
    ASSERT_EQ(knv->WriteValue(0, 4, 0, 2), S_OK);

    probe(engine).poll_cmd_links();
    EXPECT_NE(task->State & TS_RUN, 0u);
    knv_value_request r{};
    std::uint8_t status = 0;
    r.channel = 4;
    r.status = &status;
    DWORD sec;
    WORD ms;
    ASSERT_GE(knv->ReadCurrent(1, &r, &sec, &ms), 0);
    float v;
    std::memcpy(&v, r.value, 4);
    EXPECT_EQ(v, 0.0f) << "the channel was reset through the daemon";

    auto log_text = [&] { return read_daily_logs(root); };
    knv.reset();
    boiler.kill_now();
    clock += 1;
    probe(engine).poll_cmd_links();
    clock += 20;
    probe(engine).poll_cmd_links();
    std::string log = log_text();
    EXPECT_EQ(log.find("Error connecting to controlling KNV"), log.rfind("Error connecting to controlling KNV")) << log;
    EXPECT_NE(log.find("Error connecting to controlling KNV"), std::string::npos) << log;
    engine.stop();
}

TEST_F(NodeDaemonTest, AClientWithoutTheRightTokenIsRefusedAndLogged) {
    HRESULT hr = S_OK;
    write_secret(root + "/wrong", "not-the-shared-token\n");
    setenv("PAGEWELL_KNV_TOKEN_FILE", (root + "/wrong").c_str(), 1);
    EXPECT_FALSE(create_on(u"127.0.0.2", &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    unsetenv("PAGEWELL_KNV_TOKEN_FILE");
    EXPECT_FALSE(create_on(u"127.0.0.2", &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    std::string log = read_whole_file(root + "/Boiler.log");
    EXPECT_NE(log.find("refused a client with a wrong token"), std::string::npos) << log;
    EXPECT_NE(log.find("refused a client without a token"), std::string::npos) << log;

    // A token file that others may read is refused by the client and by the daemon.
    write_secret(root + "/open", "s3cret-shared-token\n", 0644);
    setenv("PAGEWELL_KNV_TOKEN_FILE", (root + "/open").c_str(), 1);
    EXPECT_FALSE(create_on(u"127.0.0.2", &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    node_daemon refused;
    EXPECT_FALSE(refused.start({"--project", project, "--node", "Boiler", "--listen", "127.0.0.2:0", "--token-file", root + "/open"},
                               root + "/refused.log"));
    EXPECT_NE(read_whole_file(root + "/refused.log").find("readable by others"), std::string::npos);

    // The right token still works.
    setenv("PAGEWELL_KNV_TOKEN_FILE", token_file.c_str(), 1);
    EXPECT_TRUE(create_on(u"127.0.0.2", &hr));
    EXPECT_EQ(hr, S_OK);
}

TEST_F(NodeDaemonTest, TlsWhenCertificatesAreConfigured) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=knv-node -addext subjectAltName=IP:127.0.0.2 "
                      "-keyout " + root + "/key.pem -out " + root + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    chmod((root + "/key.pem").c_str(), 0600);
    node_daemon secure;
    ASSERT_TRUE(secure.start({"--project", project, "--node", "Boiler", "--listen", "127.0.0.2:0", "--token-file", token_file,
                              "--tls-cert", root + "/cert.pem", "--tls-key", root + "/key.pem"},
                             root + "/secure.log"));
    setenv("PAGEWELL_KNV_PORT", std::to_string(secure.port).c_str(), 1);
    HRESULT hr = S_OK;
    EXPECT_FALSE(create_on(u"127.0.0.2", &hr)) << "a plain connection to a TLS daemon";
    EXPECT_LT(hr, 0);

    setenv("PAGEWELL_KNV_TLS_CA", (root + "/cert.pem").c_str(), 1);
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.2", &hr);
    ASSERT_TRUE(knv) << std::hex << hr;
    std::uint8_t st = 0;
    knv_value_request req{3, 0, 0, {}, 0, &st};
    DWORD sec = 0;
    WORD ms = 0;
    ASSERT_EQ(knv->ReadCurrent(1, &req, &sec, &ms), S_OK);
    float v;
    std::memcpy(&v, req.value, 4);
    EXPECT_EQ(v, 71.5f);
    knv.reset();

    // TLS asked of a daemon that speaks plain.
    setenv("PAGEWELL_KNV_PORT", std::to_string(boiler.port).c_str(), 1);
    EXPECT_FALSE(create_on(u"127.0.0.2", &hr));
    EXPECT_LT(hr, 0);
    unsetenv("PAGEWELL_KNV_TLS_CA");
}

// A node that cannot be reached says why, in render's stderr and in the
// daily log, after the line that says it failed: the certificate that the
// client refused and why, or the daemon that is down.
TEST_F(NodeDaemonTest, ANodeThatCannotBeReachedSaysWhy) {
    ASSERT_TRUE(make_certificate(root, "boiler", "IP:127.0.0.2"));
    ASSERT_TRUE(make_certificate(root, "other", "IP:127.0.0.9"));
    node_daemon secure, misnamed;
    for (auto [d, name] : {std::pair{&secure, "boiler"}, {&misnamed, "other"}})
        ASSERT_TRUE(d->start({"--project", project, "--node", "Boiler", "--listen", "127.0.0.2:0", "--token-file", token_file, "--tls-cert",
                              root + "/" + name + "-cert.pem", "--tls-key", root + "/" + name + "-key.pem"},
                             root + "/" + name + ".log"));
    write_file("page.htm", "<HTML>\r\n<HEAD>\r\n<!--$QV DOC PRJ='" + project +
                               "'-->\r\n</HEAD>\r\n<BODY>\r\n<P><!--$QV ELT VALUE=GETVAL(CHAN('TEMP1', 0, 'Boiler'))--></P>\r\n"
                               "</BODY>\r\n</HTML>\r\n");
    pagewell_run_factory factory;
    qvdoc_task_manager engine(&factory);
    engine.load();
    rc_ptr<qvdoc_task> task = add_page_task(engine, "page.htm");
    const std::string other_ca = root + "/other-cert.pem";
    const struct {
        int port;
        std::string ca;   // PAGEWELL_KNV_TLS_CA
        std::string said;
        bool down = false;   // the daemon stopped first
    } cases[] = {
        {secure.port, other_ca, "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed"},
        {misnamed.port, other_ca, "Peer name 127.0.0.2 is not in peer certificate"},
        {misnamed.port, "", "Connection refused", true},
    };
    const std::string failed = "Error connecting to KNV: 127.0.0.2", why = "Error reading KNV 127.0.0.2: cannot connect to node 127.0.0.2: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        if (c.down) misnamed.stop();
        setenv("PAGEWELL_KNV_PORT", std::to_string(c.port).c_str(), 1);
        if (c.ca.empty())
            unsetenv("PAGEWELL_KNV_TLS_CA");
        else
            setenv("PAGEWELL_KNV_TLS_CA", c.ca.c_str(), 1);
        const std::string cmd = std::string(RENDER_PATH) + " " + root + "/page.htm " + root + " CLI .html >/dev/null 2>" + root + "/render.err";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string err = read_whole_file(root + "/render.err");
        EXPECT_NE(err.find(failed + "\n" + why), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;

        const std::string before = read_daily_logs(root);
        engine.run_now(task.get(), false);
        engine.scheduler_tick();
        const std::string log = read_daily_logs(root).substr(before.size());
        EXPECT_NE(log.find(failed + "\r\n"), std::string::npos) << log;
        const std::size_t at = log.find(why);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.substr(at, log.find("\r\n", at) - at).find(c.said), std::string::npos) << log;
    }
    engine.stop();
}

TEST_F(NodeDaemonTest, TransportFailuresAnswerAsAnUnreachableServer) {
    HRESULT hr = S_OK;
    // Nothing listens on this address.
    EXPECT_FALSE(create_on(u"127.0.0.254", &hr));
    EXPECT_EQ(hr, HR_RPC_SERVER_UNAVAILABLE);

    // A node proxy whose daemon went away answers its calls with the same failure.
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.2");
    ASSERT_TRUE(knv);
    boiler.kill_now();
    WORD state = 0;
    EXPECT_EQ(knv->GetState(&state), HR_RPC_SERVER_UNAVAILABLE);

    EXPECT_EQ(knv_status_to_hresult(14), HR_RPC_SERVER_UNAVAILABLE);   // UNAVAILABLE
    EXPECT_EQ(knv_status_to_hresult(16), E_ACCESSDENIED);              // UNAUTHENTICATED
    EXPECT_LT(knv_status_to_hresult(4), 0);                            // DEADLINE_EXCEEDED
}

}  // namespace
