// The node daemon under hostile clients and faults: a client of the protocol
// of our own sends what a proxy never would, and a daemon on 127.0.0.4 is
// stopped or killed under a page.
#include <gtest/gtest.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "monitor/api/qv_interfaces.h"
#include "monitor/node/knv_client.h"
#include "monitor/node/knv_node.grpc.pb.h"
#include "monitor/node/knv_wire.h"
#include "tests/monitor/node/node_daemon.h"
#include "tests/monitor/node/node_proxy.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/files.h"
#include "tests/tools/render_lib.h"

namespace pb = pagewell::knv;

namespace {

constexpr const char* token = "s3cret-shared-token";
constexpr std::uint32_t big_base = 1772355600;

class NodeAttackTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        std::string prj = read_whole_file(project);
        prj.replace(prj.find("node 0 Boiler"), 13, "node 0 Boiler host=127.0.0.4");
        write_file("plant.qvp", prj);
        token_file = root + "/token";
        write_secret(token_file, std::string(token) + "\n");
        setenv("PAGEWELL_KNV_TOKEN_FILE", token_file.c_str(), 1);
        setenv("PAGEWELL_HOME", root.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", (root + "/registry").c_str(), 1);
        log_file = root + "/daemon.log";
        // Its descriptors are read from /proc.
        daemon.own_user_namespace = true;
    }
    void TearDown() override {
        knv_client_set_call_hook({});
        stub.reset();
        daemon.stop();
        for (const char* v : {"PAGEWELL_KNV_TOKEN_FILE", "PAGEWELL_KNV_PORT", "PAGEWELL_KNV_DEADLINE", "PAGEWELL_KNV_STREAM_TIMEOUT",
                              "PAGEWELL_KNV_STREAM_TURN", "PAGEWELL_KNV_SESSION_TIMEOUT", "PAGEWELL_KNV_CONNECTION_TIMEOUT"})
            unsetenv(v);
        plant_fixture::TearDown();
    }

    void write_secret(const std::string& path, const std::string& text, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    // The Boiler's archive as n records of channel 3, every field changing.
    void write_big_archive(std::uint32_t n) {
        std::vector<knv_arc_record> recs(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            recs[i].seconds = big_base + i / 4;
            recs[i].milliseconds = static_cast<std::uint16_t>((i % 4) * 250);
            recs[i].channel = 3;
            float v = static_cast<float>(i);
            std::memcpy(recs[i].value, &v, 4);
            recs[i].extra2 = static_cast<std::uint16_t>(i);
        }
        std::string path = root + "/Boiler/archive.bin";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(qv_write_archive_header(fd));
        std::size_t bytes = recs.size() * sizeof(knv_arc_record);
        ASSERT_EQ(::pwrite(fd, recs.data(), bytes, qv_archive_file::header_size), static_cast<ssize_t>(bytes));
        ::close(fd);
    }

    bool start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--project", project, "--node", "Boiler", "--listen", "127.0.0.4:0", "--token-file", token_file};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!daemon.start(args, log_file)) return false;
        setenv("PAGEWELL_KNV_PORT", std::to_string(daemon.port).c_str(), 1);
        stub = new_stub();
        return true;
    }
    // The hostile client: the protocol's own stub, which takes in no more of
    // a stream than it asks for, on a connection of its own.
    std::unique_ptr<pb::KnvNode::Stub> new_stub() {
        grpc::ChannelArguments small;
        small.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        small.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
        small.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return pb::KnvNode::NewStub(grpc::CreateCustomChannel("ipv4:127.0.0.4:" + std::to_string(daemon.port),
                                                              credentials ? credentials : grpc::InsecureChannelCredentials(), small));
    }
    // A plain TCP connection to the daemon from source (an address of
    // 127.0.0.0/8); -1 when it cannot be made.
    int connect_from(const char* source = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (source) {
            inet_pton(AF_INET, source, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return -1;
            }
        }
        inet_pton(AF_INET, "127.0.0.4", &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(daemon.port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // The protocol's own client on a connection from source.
    std::unique_ptr<pb::KnvNode::Stub> stub_from(const char* source) {
        int fd = connect_from(source);
        if (fd < 0) return nullptr;
        grpc::ChannelArguments small;
        small.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        small.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
        return pb::KnvNode::NewStub(grpc::CreateCustomInsecureChannelFromFd("127.0.0.4", fd, small));
    }
    // The descriptors the daemon has open, by number.
    std::vector<int> daemon_descriptors() {
        std::vector<int> fds;
        for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.pid) + "/fd"))
            fds.push_back(std::stoi(e.path().filename().string()));
        std::sort(fds.begin(), fds.end());
        return fds;
    }
    bool log_says(const std::string& what, int seconds = 5) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds); std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (read_whole_file(log_file).find(what) != std::string::npos) return true;
        return false;
    }
    void prepare(grpc::ClientContext& ctx, const std::string& with_token = token, int seconds = 20) {
        ctx.AddMetadata(knv_token_key, with_token);
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    }
    std::uint64_t open_session(grpc::StatusCode* code = nullptr, pb::KnvNode::Stub* via = nullptr, int seconds = 20) {
        grpc::ClientContext ctx;
        prepare(ctx, token, seconds);
        pb::OpenRequest req;
        pb::OpenReply rep;
        grpc::Status st = (via ? via : stub.get())->Open(&ctx, req, &rep);
        if (code) *code = st.error_code();
        return st.ok() && rep.hr() >= 0 ? rep.session() : 0;
    }
    // The session's archive, as a client takes it before it reads.
    bool take_archive(std::uint64_t session, pb::KnvNode::Stub* via = nullptr) {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::SessionRequest req;
        req.set_session(session);
        pb::CountReply rep;
        return (via ? via : stub.get())->GetArchive(&ctx, req, &rep).ok() && rep.count() == 1;
    }
    // A stream of pages of the whole archive, opened and left to the caller.
    struct stream {
        grpc::ClientContext ctx;
        std::unique_ptr<grpc::ClientReader<pb::RecordPages>> reader;
    };
    std::unique_ptr<stream> open_stream(std::uint64_t session, int max = knv_max_page, int seconds = 60, pb::KnvNode::Stub* via = nullptr) {
        auto s = std::make_unique<stream>();
        prepare(s->ctx, token, seconds);
        pb::ReadRecordsRequest req;
        req.set_session(session);
        req.mutable_end()->set_seconds(0xFFFFFFFFu);
        req.set_max(max);
        s->reader = (via ? via : stub.get())->ReadRecords(&s->ctx, req);
        return s;
    }
    // A new session with its archive open.
    std::uint64_t session_with_archive(pb::KnvNode::Stub* via = nullptr) {
        std::uint64_t s = open_session(nullptr, via);
        EXPECT_TRUE(take_archive(s, via));
        return s;
    }
    float current(std::uint64_t session, std::uint32_t channel) {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ReadCurrentRequest req;
        req.set_session(session);
        req.add_requests()->set_channel(channel);
        pb::ReadCurrentReply rep;
        EXPECT_TRUE(stub->ReadCurrent(&ctx, req, &rep).ok());
        if (rep.requests_size() != 1) return -1;
        std::uint32_t bits = rep.requests(0).value();
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    bool daemon_stopped() {
        std::string stat = read_whole_file("/proc/" + std::to_string(daemon.pid) + "/stat");
        std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
    }
    long resident_kib() {
        std::ifstream f("/proc/" + std::to_string(daemon.pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    std::string token_file, log_file;
    node_daemon daemon;
    std::shared_ptr<grpc::ChannelCredentials> credentials;   // none: in clear (made only then: a test forks before gRPC starts)
    std::unique_ptr<pb::KnvNode::Stub> stub;
};

// Numbers past their types' ranges are refused, never cut to their low
// bits; nothing is read or written for them.
TEST_F(NodeAttackTest, NumbersPastTheirTypesAreRefusedAndTouchNothing) {
    ASSERT_TRUE(start());
    std::uint64_t s = session_with_archive();
    ASSERT_NE(s, 0u);
    for (auto [channel, attribute] : {std::pair<std::uint32_t, std::uint32_t>{65539, 0}, {3, 256}, {0xFFFFFFFFu, 0}}) {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::WriteValueRequest req;
        req.set_session(s);
        req.set_channel(channel);
        req.set_attribute(attribute);
        req.set_value(5);
        pb::Result rep;
        ASSERT_TRUE(stub->WriteValue(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG) << channel << " " << attribute;
    }
    EXPECT_EQ(current(s, 3), 71.5f) << "channel 3 was not written";

    auto read_current = [&](auto change) {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ReadCurrentRequest req;
        req.set_session(s);
        auto* r = req.add_requests();
        r->set_channel(3);
        change(*r);
        pb::ReadCurrentReply rep;
        EXPECT_TRUE(stub->ReadCurrent(&ctx, req, &rep).ok());
        return rep;
    };
    for (auto change : {+[](pb::ValueRequest& r) { r.set_channel(65537); }, +[](pb::ValueRequest& r) { r.set_attribute(256); },
                        +[](pb::ValueRequest& r) { r.set_node(256); }, +[](pb::ValueRequest& r) { r.set_status(257); }}) {
        pb::ReadCurrentReply rep = read_current(change);
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
        EXPECT_EQ(rep.requests_size(), 0) << "no value came back";
    }

    // The archive's numbers: values-at channels and times, record keys, channel lists.
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ValuesAtRequest req;
        req.set_session(s);
        req.mutable_t()->set_seconds(big_base + 60);
        req.add_channels(65539);
        pb::ValuesAtReply rep;
        ASSERT_TRUE(stub->ReadValuesAt(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
        EXPECT_EQ(rep.records_size(), 0);
    }
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ValuesAtRequest req;
        req.set_session(s);
        req.mutable_t()->set_milliseconds(70000);
        req.add_channels(3);
        pb::ValuesAtReply rep;
        ASSERT_TRUE(stub->ReadValuesAt(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
    }
    {
        auto st = open_stream(s, 16);
        st->ctx.TryCancel();
    }
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ReadRecordsRequest req;
        req.set_session(s);
        req.mutable_start()->set_channel(65536 + 3);
        req.mutable_end()->set_seconds(0xFFFFFFFFu);
        req.set_max(16);
        auto reader = stub->ReadRecords(&ctx, req);
        pb::RecordPages pages;
        ASSERT_TRUE(reader->Read(&pages));
        ASSERT_EQ(pages.pages_size(), 1);
        EXPECT_EQ(pages.pages(0).hr(), E_INVALIDARG);
        EXPECT_EQ(pages.pages(0).count(), 0);
        reader->Finish();
    }
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ChannelListRequest req;
        req.set_session(s);
        req.set_start(65536);
        req.set_max(10);
        pb::ChannelListReply rep;
        ASSERT_TRUE(stub->GetChannelList(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
        EXPECT_EQ(rep.channels_size(), 0) << "not the list from channel 0";
    }
}

// A values-at read of many channels costs one pass with a look-up a record;
// the channels of one request are capped, on the daemon and in the client
// before anything is sent.
TEST_F(NodeAttackTest, ValuesAtLooksChannelsUpAndIsCapped) {
    write_big_archive(200000);
    ASSERT_TRUE(start());
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.4");
    auto archive = archive_of(knv.get());
    ASSERT_TRUE(archive);

    // Every channel number but 3 is absent; channel 3 comes twice, once last.
    std::vector<WORD> channels;
    for (std::uint32_t c = 0; c < 65536; ++c)
        if (c != 3) channels.push_back(static_cast<WORD>(c));
    channels[10] = 3;
    channels.push_back(3);
    ASSERT_EQ(channels.size(), static_cast<std::size_t>(knv_max_request_channels));
    std::vector<knv_arc_record> records(channels.size());
    int status = -1;
    knv_time t{big_base + 1000, 500};
    ASSERT_EQ(archive->ReadValuesAt(t, knv_time{0, 0}, static_cast<int>(channels.size()), channels.data(), 0, nullptr,
                                    records.data(), &status),
              S_OK);
    EXPECT_EQ(status, 0);
    for (std::size_t i : {std::size_t(10), channels.size() - 1}) {
        EXPECT_EQ(records[i].channel, 3);
        EXPECT_EQ(records[i].seconds, big_base + 1000);
        EXPECT_EQ(records[i].milliseconds, 500);
        float v;
        std::memcpy(&v, records[i].value, 4);
        EXPECT_EQ(v, 4002.0f);
    }
    EXPECT_EQ(records[0].seconds, 0u) << "an absent channel has no record";

    // One channel more: refused before it is sent.
    int calls = 0;
    knv_client_set_call_hook([&](const char* m) { calls += std::strcmp(m, "ReadValuesAt") == 0; });
    channels.push_back(3);
    records.resize(channels.size());
    EXPECT_EQ(archive->ReadValuesAt(t, knv_time{0, 0}, static_cast<int>(channels.size()), channels.data(), 0, nullptr,
                                    records.data(), &status),
              E_INVALIDARG);
    int n = 0;
    std::vector<knv_arc_record> page(knv_max_page + 1);
    knv_arc_key start{}, end{};
    end.seconds = 0xFFFFFFFFu;
    EXPECT_EQ(archive->ReadRecords(&start, &end, 0, nullptr, nullptr, knv_max_page + 1, &n, page.data(), &status), E_OUTOFMEMORY);
    EXPECT_EQ(calls, 0);
    knv_client_set_call_hook({});

    // And by the daemon, from a client that sends it anyway.
    std::uint64_t s = session_with_archive();
    grpc::ClientContext ctx;
    prepare(ctx);
    pb::ValuesAtRequest req;
    req.set_session(s);
    req.mutable_t()->set_seconds(t.seconds);
    for (int i = 0; i <= knv_max_request_channels; ++i) req.add_channels(3);
    pb::ValuesAtReply rep;
    ASSERT_TRUE(stub->ReadValuesAt(&ctx, req, &rep).ok());
    EXPECT_EQ(rep.hr(), E_INVALIDARG);
}

// A long archive read in process stops at the deadline its thread was given.
TEST_F(NodeAttackTest, ALongArchiveReadStopsAtItsDeadline) {
    write_big_archive(100000);
    com_ptr<IqvKNV> local;
    ASSERT_EQ(qv_create_node_service(root + "/Boiler", IID_IqvKNV, local.put_void()), S_OK);
    com_ptr<IUnknown> unk;
    ASSERT_EQ(local->GetArchive(unk.put()), S_OK);
    auto archive = com_query<IBwRegArchive>(unk.get());
    ASSERT_TRUE(archive);
    WORD absent = 9;
    knv_arc_record r{};
    int status = -1;
    knv_time t{big_base + 100000, 0};
    ASSERT_EQ(archive->ReadValuesAt(t, knv_time{0, 0}, 1, &absent, 0, nullptr, &r, &status), S_OK) << "the whole archive, no deadline";
    qv_set_call_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(archive->ReadValuesAt(t, knv_time{0, 0}, 1, &absent, 0, nullptr, &r, &status), qv_call_timed_out);
    knv_arc_key start{}, end{};
    end.seconds = 0xFFFFFFFFu;
    knv_arc_channel_list only{1, &absent};
    int n = 0;
    knv_arc_record page[16];
    EXPECT_EQ(archive->ReadRecords(&start, &end, 0, &only, nullptr, 16, &n, page, &status), qv_call_timed_out);
    qv_set_call_deadline(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(archive->ReadRecords(&start, &end, 0, &only, nullptr, 16, &n, page, &status), S_OK);
    EXPECT_EQ(n, 0);
}

// A daemon stopped (SIGSTOP) under a page: the read that waits on it fails
// the node after one deadline, and no later call of the run waits again.
TEST_F(NodeAttackTest, AHungDaemonFailsItsNodeAfterOneDeadline) {
    constexpr int deadline_seconds = 5;
    setenv("PAGEWELL_KNV_DEADLINE", std::to_string(deadline_seconds).c_str(), 1);
    ASSERT_TRUE(start());
    const std::vector<std::string> exprs = {
        "AVG(RNSTAT(CHAN('TEMP1', 0, 'Boiler'), 1772355600, 1772355660))",
        "GETVAL(CHAN('TEMP1', 0, 'Boiler'))",
        "SIZE(READVAL(CHAN('TEMP1', 0, 'Boiler'), 1772355600, 1772355660))",
        "SIZE(EVENTS('Boiler'))",
    };
    auto render = [&] { return render_expressions(root, project, exprs); };
    bool stopped = false;
    std::chrono::steady_clock::duration stopping{};
    std::vector<std::string> after;
    knv_client_set_call_hook([&](const char* m) {
        if (stopped) after.push_back(m);
        if (!stopped && std::strcmp(m, "ReadRecords") == 0) {
            // The read goes out once the daemon has surely stopped.
            auto since = std::chrono::steady_clock::now();
            kill(daemon.pid, SIGSTOP);
            for (int i = 0; i < 2000 && !daemon_stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stopping = std::chrono::steady_clock::now() - since;
            stopped = true;
        }
    });
    auto began = std::chrono::steady_clock::now();
    render_result r = render();
    auto took = std::chrono::steady_clock::now() - began;
    kill(daemon.pid, SIGCONT);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(r.status, render_written);
    EXPECT_EQ(r.failed_nodes, std::vector<std::string>{"127.0.0.4"});
    std::string calls;
    for (auto& m : after) calls += m + std::string(" ");
    EXPECT_TRUE(after.empty()) << "calls went to the failed node: " << calls << read_whole_file(log_file);
    // One deadline and no other wait: another would make two. The rest of
    // the page may take up to a deadline's time on a loaded machine.
    EXPECT_LT(took - stopping, std::chrono::seconds(2 * deadline_seconds));

    // The next run connects anew and reads the node.
    knv_client_set_call_hook({});
    r = render();
    EXPECT_TRUE(r.failed_nodes.empty());
    std::vector<std::string> shown = page_paragraphs(read_whole_file(root + "/OUT.html"));
    ASSERT_EQ(shown.size(), exprs.size());
    EXPECT_EQ(shown[1], "71.5");
}

// Streams: a few a session and a few more the daemon, and what the daemon
// holds for them stays bounded. The time-out and the streams' turn are far
// beyond the set-up's time, so no stream can end while the limits are checked.
TEST_F(NodeAttackTest, StreamsAreLimitedPerSessionAndDaemon) {
    write_big_archive(1000000);
    setenv("PAGEWELL_KNV_STREAM_TIMEOUT", "3600", 1);
    setenv("PAGEWELL_KNV_STREAM_TURN", "3600", 1);
    ASSERT_TRUE(start());
    // The first message of each comes; the rest is never read.
    std::vector<std::unique_ptr<stream>> held;
    std::vector<std::uint64_t> sessions;
    for (int k = 0; k < 8; ++k) {
        sessions.push_back(session_with_archive());
        for (int i = 0; i < 4; ++i) {
            held.push_back(open_stream(sessions.back(), knv_max_page, 3600));
            pb::RecordPages m;
            ASSERT_TRUE(held.back()->reader->Read(&m)) << k << " " << i;
            ASSERT_EQ(m.pages(0).count(), knv_max_page);
        }
    }
    long rss = resident_kib();
    RecordProperty("daemon_resident_kib", std::to_string(rss));
    EXPECT_LT(rss, 400 * 1024) << "32 streams held " << rss << " KiB";
    auto refused = [&](std::uint64_t s) {
        auto st = open_stream(s);
        pb::RecordPages m;
        if (st->reader->Read(&m)) {
            // Let in: its status comes only once its messages are taken.
            st->ctx.TryCancel();
            while (st->reader->Read(&m)) {
            }
            st->reader->Finish();
            return false;
        }
        return st->reader->Finish().error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
    };
    EXPECT_TRUE(refused(sessions[0])) << "a fifth stream of a session";
    EXPECT_TRUE(refused(session_with_archive())) << "a 33rd stream of the daemon";
    for (auto& st : held) st->ctx.TryCancel();
}

// A stream whose client takes no message is ended by the daemon after the
// time-out, and its place is free again. The wait runs from when the last
// stream is held, so a slow set-up cannot use it up; a stream is only read
// once the daemon has had ample time to end it, as reading it would move it on.
TEST_F(NodeAttackTest, UnreadStreamsEndAfterTheTimeOutAndFreeTheirPlace) {
    write_big_archive(1000000);
    constexpr int timeout_seconds = 2;
    setenv("PAGEWELL_KNV_STREAM_TIMEOUT", std::to_string(timeout_seconds).c_str(), 1);
    setenv("PAGEWELL_KNV_SESSION_TIMEOUT", "3600", 1);   // the session, not held, outlives the wait
    ASSERT_TRUE(start());
    std::uint64_t s = session_with_archive();
    std::vector<std::unique_ptr<stream>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(open_stream(s));
        pb::RecordPages m;
        ASSERT_TRUE(held.back()->reader->Read(&m)) << i;
    }
    std::this_thread::sleep_for(std::chrono::seconds(timeout_seconds + 6));
    for (auto& st : held) {
        pb::RecordPages m;
        int messages = 0;
        while (st->reader->Read(&m)) ++messages;
        // Ended by the daemon, long before the client's own deadline.
        EXPECT_EQ(st->reader->Finish().error_code(), grpc::StatusCode::CANCELLED) << messages << " more messages came";
    }
    // The ended streams' places come back as their calls finish.
    bool read = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); !read && std::chrono::steady_clock::now() < until;) {
        auto st = open_stream(s, 1024);
        pb::RecordPages m;
        read = st->reader->Read(&m);
        st->ctx.TryCancel();
        while (st->reader->Read(&m)) {
        }
        grpc::Status end = st->reader->Finish();
        if (!read) {
            ASSERT_EQ(end.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << end.error_message();
        }
    }
    EXPECT_TRUE(read) << "a session reads again";
}

// What the node says of its damage reaches the client as it does in process.
TEST_F(NodeAttackTest, TheNodesReasonComesBackWithTheAnswer) {
    write_file("Boiler/archive.bin", std::string(64, 'X'));
    ASSERT_TRUE(start());
    const std::string reason = "unreadable archive " + root + "/Boiler/archive.bin: bad magic";
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.4");
    ASSERT_TRUE(knv);
    com_take_error_text();
    com_ptr<IUnknown> unk;
    EXPECT_LT(knv->GetArchive(unk.put()), 0);
    EXPECT_EQ(com_take_error_text(), reason);
    knv.reset();

    std::string page;
    render_result r = render_expressions(root, project, {"GETVAL(CHAN('TEMP1', 0, 'Boiler'))"}, "", &page);
    EXPECT_EQ(r.node_messages, std::vector<std::string>{"127.0.0.4: " + reason});
    EXPECT_EQ(page_paragraphs(page), std::vector<std::string>{"71.5"});
}

// Command lines the daemon refuses, each with its file and reason.
TEST_F(NodeAttackTest, UnsafeOrBrokenSetupsAreRefusedWithTheirReason) {
    std::string pem = root + "/cert.pem", key = root + "/key.pem", other = root + "/other.pem";
    for (const std::string& k : {key, other}) {
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=knv-node "
                          "-keyout " + k + " -out " + (k == key ? pem : root + "/other-cert.pem") + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        chmod(k.c_str(), 0600);
    }
    write_file("junk.pem", "not a certificate\n");
    write_secret(root + "/shared-writable", std::string(token) + "\n", 0620);
    write_secret(root + "/short", "too-short\n");
    struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--listen", "0.0.0.0:0"}, "listening on 0.0.0.0:0 off this host needs --tls-cert and --tls-key (or --insecure)"},
        {{"--listen", "[::]:0"}, "off this host needs --tls-cert"},
        // Read strictly: what the transport would read past or resolve as a name.
        {{"--listen", " 127.0.0.11:0"}, "--listen \" 127.0.0.11:0\": the address is neither a numeric IPv4 address, an IPv6 address"},
        {{"--listen", "+127.0.0.11:0"}, "--listen \"+127.0.0.11:0\": the address is neither"},
        {{"--listen", "127.1:0"}, "--listen \"127.1:0\": not an IPv4 address"},
        {{"--listen", "[127.0.0.1]:0"}, "--listen \"[127.0.0.1]:0\": not an IPv6 address in brackets"},
        {{"--listen", "127.0.0.11:+1"}, "--listen \"127.0.0.11:+1\": the port is not a number from 0 to 65535"},
        {{"--listen", "127.0.0.11:65536"}, "--listen \"127.0.0.11:65536\": the port is not a number from 0 to 65535"},
        {{"--listen", "127.0.0.11"}, "--listen \"127.0.0.11\": not ADDRESS:PORT"},
        {{"--tls-cert", root + "/junk.pem", "--tls-key", key}, root + "/junk.pem: no certificate: "},
        {{"--tls-cert", pem, "--tls-key", other}, other + ": the key does not belong to the certificate " + pem},
        {{"--tls-cert", pem, "--tls-key", root + "/junk.pem"}, root + "/junk.pem: readable by others"},
        {{"--token-file", root + "/shared-writable"}, root + "/shared-writable: writable by others than its owner"},
        {{"--token-file", root + "/short"}, root + "/short: the token must have at least 16 characters"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"--project", project, "--node", "Boiler", "--listen", "127.0.0.4:0", "--token-file", token_file};
        for (std::size_t i = 0; i + 1 < c.args.size(); i += 2) {
            auto at = std::find(args.begin(), args.end(), c.args[i]);
            if (at != args.end()) *(at + 1) = c.args[i + 1];
            else args.insert(args.end(), {c.args[i], c.args[i + 1]});
        }
        std::filesystem::remove(log_file);
        node_daemon d;
        EXPECT_FALSE(d.start(args, log_file)) << c.said;
        EXPECT_NE(read_whole_file(log_file).find(c.said), std::string::npos) << read_whole_file(log_file);
    }
    // localhost is 127.0.0.1, never the resolver's.
    {
        node_daemon named;
        EXPECT_TRUE(named.start({"--project", project, "--node", "Boiler", "--listen", "localhost:0", "--token-file", token_file},
                                log_file))
            << read_whole_file(log_file);
    }
    // Plain on purpose: allowed, and said at start; with a good pair, TLS.
    std::filesystem::remove(log_file);
    ASSERT_TRUE(start({"--insecure"}));
    EXPECT_NE(read_whole_file(log_file).find("--insecure: the token and all data cross the network in clear"), std::string::npos);
    daemon.stop();
    std::filesystem::remove(log_file);
    daemon.open_files = {1024, 1024};   // no limit to raise, which it would say
    ASSERT_TRUE(start({"--tls-cert", pem, "--tls-key", key}));
    EXPECT_EQ(read_whole_file(log_file), "");
}

// Wrong tokens: each refusal of a peer waits longer than the one before, and
// a minute's refusals of one kind are logged once.
TEST_F(NodeAttackTest, GuessesAreSlowedAndLoggedOnceAMinute) {
    ASSERT_TRUE(start());
    std::chrono::steady_clock::duration last{};
    for (int i = 0; i < 6; ++i) {
        grpc::ClientContext ctx;
        prepare(ctx, "a-guess-of-the-token-" + std::to_string(i));
        pb::SessionRequest req;
        pb::StateReply rep;
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(stub->GetState(&ctx, req, &rep).error_code(), grpc::StatusCode::UNAUTHENTICATED);
        last = std::chrono::steady_clock::now() - began;
    }
    EXPECT_GE(last, std::chrono::milliseconds(350)) << "the sixth guess waits 400 ms";
    std::string log = read_whole_file(log_file);
    EXPECT_EQ(log.find("refused a client with a wrong token: ipv4:127.0.0.1:"), log.rfind("refused a client")) << log;
    EXPECT_NE(log.find("refused a client with a wrong token"), std::string::npos) << log;
    // The right token is answered as before.
    EXPECT_NE(open_session(), 0u);
}

// One peer's sessions past its share are refused; the live ones stay.
TEST_F(NodeAttackTest, SessionsPastAPeersShareAreRefusedAndNoneIsDropped) {
    setenv("PAGEWELL_KNV_SESSION_TIMEOUT", "3600", 1);   // none goes unused while the share is filled
    ASSERT_TRUE(start());
    std::uint64_t first = open_session();
    ASSERT_NE(first, 0u);
    for (int i = 1; i < 256; ++i) ASSERT_NE(open_session(), 0u) << i;
    grpc::StatusCode code = grpc::StatusCode::OK;
    EXPECT_EQ(open_session(&code), 0u);
    EXPECT_EQ(code, grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(current(first, 3), 71.5f) << "the oldest session still answers";
    // A closed session makes room.
    grpc::ClientContext ctx;
    prepare(ctx);
    pb::SessionRequest req;
    req.set_session(first);
    pb::Result rep;
    ASSERT_TRUE(stub->Close(&ctx, req, &rep).ok());
    EXPECT_NE(open_session(), 0u);
}

// A client that ends without closing (killed) frees its held sessions with
// its connection: the peer's share is whole again.
TEST_F(NodeAttackTest, AKilledClientsSessionsGoWithItsConnection) {
    // The client is a process of its own, forked before this one speaks gRPC.
    ASSERT_TRUE(daemon.start({"--project", project, "--node", "Boiler", "--listen", "127.0.0.4:0", "--token-file", token_file},
                             log_file));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t client = fork_dying_with_parent();   // it holds its calls until it is killed
    if (client == 0) {
        close(ready[0]);
        // Connections of 32 sessions each: a connection takes a bounded number of calls at once.
        std::vector<std::unique_ptr<pb::KnvNode::Stub>> stubs;
        for (int i = 0; i < 8; ++i) {
            grpc::ChannelArguments args;
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            stubs.push_back(pb::KnvNode::NewStub(grpc::CreateCustomChannel("ipv4:127.0.0.4:" + std::to_string(daemon.port),
                                                                           grpc::InsecureChannelCredentials(), args)));
        }
        std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
        std::vector<std::unique_ptr<grpc::ClientReader<pb::Result>>> holds;
        unsigned char held = 0;
        for (int i = 0; i < 256; ++i) {
            auto& own = stubs[i / 32];
            grpc::ClientContext ctx;
            ctx.AddMetadata(knv_token_key, token);
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
            pb::OpenRequest req;
            pb::OpenReply rep;
            if (!own->Open(&ctx, req, &rep).ok()) break;
            contexts.push_back(std::make_unique<grpc::ClientContext>());
            contexts.back()->AddMetadata(knv_token_key, token);
            contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
            pb::SessionRequest hold;
            hold.set_session(rep.session());
            holds.push_back(own->Hold(contexts.back().get(), hold));
            pb::Result ack;
            if (!holds.back()->Read(&ack)) break;
            held = static_cast<unsigned char>(i);
        }
        (void)!write(ready[1], &held, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    unsigned char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_EQ(held + 1, 256) << "the client holds its share";
    setenv("PAGEWELL_KNV_PORT", std::to_string(daemon.port).c_str(), 1);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub = pb::KnvNode::NewStub(
        grpc::CreateCustomChannel("ipv4:127.0.0.4:" + std::to_string(daemon.port), grpc::InsecureChannelCredentials(), args));
    grpc::StatusCode code = grpc::StatusCode::OK;
    EXPECT_EQ(open_session(&code), 0u);
    EXPECT_EQ(code, grpc::StatusCode::RESOURCE_EXHAUSTED) << "the share is taken";
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    // The daemon learns of the closed connection at once; its sessions go.
    std::uint64_t s = 0;
    for (int i = 0; i < 200 && !s; ++i) {
        s = open_session();
        if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(s, 0u);
    for (int i = 1; i < 256; ++i) ASSERT_NE(open_session(), 0u) << i;
}

// Numbers of 2^32 and more are refused whole by the daemon, never taken as
// their low 32 bits; a current-value request has as many entries at most as
// an archive request has channels.
TEST_F(NodeAttackTest, WideNumbersAndLongValueRequestsAreRefused) {
    ASSERT_TRUE(start());
    std::uint64_t s = open_session();
    ASSERT_NE(s, 0u);
    constexpr std::uint64_t wide = (std::uint64_t(1) << 32) + 3;
    ASSERT_TRUE(take_archive(s));
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::WriteValueRequest req;
        req.set_session(s);
        req.set_channel(wide);
        req.set_value(5);
        pb::Result rep;
        ASSERT_TRUE(stub->WriteValue(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
    }
    EXPECT_EQ(current(s, 3), 71.5f) << "channel 3 was not written";
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ReadCurrentRequest req;
        req.set_session(s);
        req.add_requests()->set_channel(wide);
        pb::ReadCurrentReply rep;
        ASSERT_TRUE(stub->ReadCurrent(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
        EXPECT_EQ(rep.requests_size(), 0);
    }
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ValuesAtRequest req;
        req.set_session(s);
        req.mutable_t()->set_seconds(big_base + 60);
        req.add_channels(wide);
        pb::ValuesAtReply rep;
        ASSERT_TRUE(stub->ReadValuesAt(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
    }
    // Pages of 2^32+3 records, and a channel of 2^32+3 in a list.
    for (auto change : {+[](pb::ReadRecordsRequest& r) { r.set_max(static_cast<std::int64_t>(wide)); },
                        +[](pb::ReadRecordsRequest& r) {
                            r.set_max(16);
                            r.set_has_channels(true);
                            r.add_channels(wide);
                        }}) {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ReadRecordsRequest req;
        req.set_session(s);
        req.mutable_end()->set_seconds(0xFFFFFFFFu);
        change(req);
        auto reader = stub->ReadRecords(&ctx, req);
        pb::RecordPages pages;
        ASSERT_TRUE(reader->Read(&pages));
        ASSERT_EQ(pages.pages_size(), 1);
        EXPECT_LT(pages.pages(0).hr(), 0);
        EXPECT_EQ(pages.pages(0).count(), 0);
        reader->Finish();
    }
    // An event log operation of 2^32+3 is no bookmark seek (3).
    std::uint64_t log = 0;
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::SessionRequest req;
        req.set_session(s);
        pb::EventLogReply rep;
        ASSERT_TRUE(stub->GetEventLog(&ctx, req, &rep).ok());
        log = rep.log();
    }
    if (log) {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::EventLogRequest req;
        req.set_session(s);
        req.set_log(log);
        req.set_op(static_cast<std::int64_t>(wide));
        req.set_value(1);
        pb::EventLogReply2 rep;
        ASSERT_TRUE(stub->EventLog(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
    }
    // Steps that go first and records asked for ahead: past their bounds
    // the request does nothing and answers E_INVALIDARG.
    using Op = pb::EventLogRequest;
    auto add_step = [](pb::EventLogRequest& r, std::int64_t op, std::uint64_t value = 0) {
        pb::EventLogStep* st = r.add_first();
        st->set_op(op);
        st->set_value(value);
    };
    for (auto change : std::vector<std::function<void(pb::EventLogRequest&)>>{
             [&](pb::EventLogRequest& r) { for (int i = 0; i < 9; ++i) add_step(r, Op::SEEK_FIRST); },
             [&](pb::EventLogRequest& r) { add_step(r, Op::REQUEST_RECORDS); },
             [&](pb::EventLogRequest& r) { add_step(r, Op::RELEASE); },
             [&](pb::EventLogRequest& r) { add_step(r, Op::SEEK_TIME); },
             [&](pb::EventLogRequest& r) { add_step(r, Op::SEEK_BOOKMARK, std::uint64_t(1) << 32); },
             [&](pb::EventLogRequest& r) { add_step(r, wide); },
             [&](pb::EventLogRequest& r) { r.set_ahead(31); },
             [&](pb::EventLogRequest& r) { r.set_ahead(-1); },
             [&](pb::EventLogRequest& r) { r.set_arg(0x7FFFFFF0); r.set_ahead(0x20); },
         }) {
        if (!log) break;
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::EventLogRequest req;
        req.set_session(s);
        req.set_log(log);
        req.set_op(Op::REQUEST_RECORDS);
        req.set_arg(10);
        change(req);
        pb::EventLogReply2 rep;
        ASSERT_TRUE(stub->EventLog(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG) << req.ShortDebugString();
        EXPECT_EQ(rep.records_size(), 0);
    }
    // 65,537 entries: refused by the daemon, and by the client before it sends.
    {
        grpc::ClientContext ctx;
        prepare(ctx);
        pb::ReadCurrentRequest req;
        req.set_session(s);
        for (int i = 0; i <= knv_max_request_values; ++i) req.add_requests()->set_channel(3);
        pb::ReadCurrentReply rep;
        ASSERT_TRUE(stub->ReadCurrent(&ctx, req, &rep).ok());
        EXPECT_EQ(rep.hr(), E_INVALIDARG);
        EXPECT_EQ(rep.requests_size(), 0);
    }
    com_ptr<IqvKNV> knv = create_on(u"127.0.0.4");
    ASSERT_TRUE(knv);
    int calls = 0;
    knv_client_set_call_hook([&](const char* m) { calls += std::strcmp(m, "ReadCurrent") == 0; });
    std::uint8_t status = 0;
    std::vector<knv_value_request> many(knv_max_request_values + 1, knv_value_request{3, 0, 0, {}, 0, &status});
    DWORD seconds = 0;
    WORD ms = 0;
    EXPECT_EQ(knv->ReadCurrent(static_cast<int>(many.size()), many.data(), &seconds, &ms), E_INVALIDARG);
    EXPECT_EQ(calls, 0);
    many.pop_back();
    EXPECT_EQ(knv->ReadCurrent(static_cast<int>(many.size()), many.data(), &seconds, &ms), S_OK);
}

// Unauthenticated calls cost the daemon no message and no thread: 300 at
// once, each of 4 MB, with no token or a wrong one, are refused unread, and
// the daemon's memory and threads (from /proc) stay within a small bound.
TEST_F(NodeAttackTest, UnauthenticatedCallsAreRefusedUnread) {
    ASSERT_TRUE(start());
    auto threads = [&] {
        std::ifstream f("/proc/" + std::to_string(daemon.pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
        return -1L;
    };
    ASSERT_NE(open_session(), 0u);   // the daemon at work
    const long rss_before = resident_kib(), threads_before = threads();
    // One 4 MB request shared by all calls, so that this process holds it once.
    std::string payload(4 << 20, 'x');
    grpc::Slice slice(payload.data(), payload.size());
    grpc::ByteBuffer request(&slice, 1);
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (int i = 0; i < 3; ++i) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetMaxSendMessageSize(-1);
        channels.push_back(grpc::CreateCustomChannel("ipv4:127.0.0.4:" + std::to_string(daemon.port),
                                                     grpc::InsecureChannelCredentials(), args));
    }
    constexpr int n = 300;
    std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
    for (auto& c : channels) stubs.push_back(std::make_unique<grpc::GenericStub>(c));
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts(n);
    std::vector<grpc::ByteBuffer> replies(n);
    std::mutex lock;
    std::condition_variable wake;
    int done = 0, unauthenticated = 0;
    for (int i = 0; i < n; ++i) {
        contexts[i] = std::make_unique<grpc::ClientContext>();
        if (i % 2) contexts[i]->AddMetadata(knv_token_key, "a-wrong-token-of-some-length");
        contexts[i]->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        stubs[i % 3]->UnaryCall(contexts[i].get(), "/pagewell.knv.KnvNode/ReadCurrent", grpc::StubOptions(), &request, &replies[i],
                                [&](grpc::Status st) {
                                    std::lock_guard<std::mutex> g(lock);
                                    ++done;
                                    unauthenticated += st.error_code() == grpc::StatusCode::UNAUTHENTICATED;
                                    wake.notify_all();
                                });
    }
    long rss_peak = 0, threads_peak = 0;
    for (;;) {
        rss_peak = std::max(rss_peak, resident_kib());
        threads_peak = std::max(threads_peak, threads());
        std::unique_lock<std::mutex> g(lock);
        if (wake.wait_for(g, std::chrono::milliseconds(20), [&] { return done == n; })) break;
    }
    RecordProperty("daemon_resident_kib_before", std::to_string(rss_before));
    RecordProperty("daemon_resident_kib_peak", std::to_string(rss_peak));
    RecordProperty("daemon_threads_peak", std::to_string(threads_peak));
    EXPECT_EQ(unauthenticated, n);
    EXPECT_LT(rss_peak - rss_before, 64 * 1024) << "KiB more under " << n << " refused calls of 4 MB";
    // Its transport thread, its workers (one a core), a timer and gRPC's
    // own; no thread a call.
    const long cores = std::max(4u, std::thread::hardware_concurrency());
    EXPECT_LE(threads_peak, std::max(64L, cores + 24)) << "threads before: " << threads_before;
    EXPECT_LE(threads_peak, threads_before + 4) << "threads of their own for refused calls";
    // The daemon answers its clients as before.
    EXPECT_NE(open_session(), 0u);
}


// What a client of HTTP/2 sends first: the preface and an empty SETTINGS frame.
const std::string http2_preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

// Whether the daemon closed the connection (what it sent is read and dropped).
bool closed_by_daemon(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// How many of the connections the daemon has not closed within seconds.
std::size_t still_open(const std::vector<int>& fds, int seconds) {
    std::vector<int> open = fds;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        open.erase(std::remove_if(open.begin(), open.end(), closed_by_daemon), open.end());
        if (open.empty() || std::chrono::steady_clock::now() >= until) return open.size();
    }
}

// Connections that make no call with the token, however many, cannot stop
// the daemon: its descriptors stay below its limit (raised to the hard one at
// start), the oldest of those connections past their number are closed at
// once and the rest after the time-out, and a client with the token is
// served while they are open (its connection kept past the time-out) and at
// once after they are gone. In clear,
// where they sent HTTP/2's preface, and with TLS, where they sent nothing.
TEST_F(NodeAttackTest, IdleConnectionsWithoutTheTokenNeverStopTheDaemon) {
    constexpr int timeout_seconds = 5, connections = 1100, unproven = 256;
    setenv("PAGEWELL_KNV_CONNECTION_TIMEOUT", std::to_string(timeout_seconds).c_str(), 1);
    const std::string pem = root + "/cert.pem", key = root + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=knv-node "
                      "-addext subjectAltName=IP:127.0.0.4 -keyout " + key + " -out " + pem + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    chmod(key.c_str(), 0600);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "with TLS" : "in clear");
        stub.reset();
        daemon.stop();
        std::filesystem::remove(log_file);
        if (tls) {
            grpc::SslCredentialsOptions ssl;
            ssl.pem_root_certs = read_whole_file(pem);
            credentials = grpc::SslCredentials(ssl);
        }
        daemon.open_files = {512, 1024};
        ASSERT_TRUE(start(tls ? std::vector<std::string>{"--tls-cert", pem, "--tls-key", key} : std::vector<std::string>{}));
        EXPECT_NE(read_whole_file(log_file).find("knv-node: open files: the limit is raised from 512 to 1024\n"), std::string::npos)
            << read_whole_file(log_file);
        std::vector<int> idle;
        std::size_t descriptors = 0;   // the most the daemon had open, looked at now and then
        for (int i = 0; i < connections; ++i) {
            int fd = connect_from();
            ASSERT_GE(fd, 0) << i;
            if (!tls) (void)!::send(fd, http2_preface.data(), http2_preface.size(), MSG_NOSIGNAL);
            idle.push_back(fd);
            if (i % 50 == 0) descriptors = std::max(descriptors, daemon_descriptors().size());
        }
        descriptors = std::max(descriptors, daemon_descriptors().size());
        const std::uint64_t s = open_session(nullptr, nullptr, 10);
        EXPECT_NE(s, 0u) << "a client with the token, while they are open";
        const auto served = std::chrono::steady_clock::now();
        // Held by a call on its connection: the session lasts as long as the connection does.
        grpc::ClientContext hold_ctx;
        prepare(hold_ctx, token, 120);
        pb::SessionRequest hold_req;
        hold_req.set_session(s);
        auto hold = stub->Hold(&hold_ctx, hold_req);
        pb::Result ack;
        EXPECT_TRUE(hold->Read(&ack));
        const std::size_t left = still_open(idle, 0);
        RecordProperty(tls ? "tls_daemon_descriptors_peak" : "daemon_descriptors_peak", std::to_string(descriptors));
        EXPECT_LT(descriptors, 1024u - 32);
        EXPECT_LE(left, std::size_t(unproven)) << "the oldest past 256 are closed at once";
        EXPECT_GT(left, 0u) << "the newest are closed only after the time-out";
        EXPECT_EQ(still_open(idle, timeout_seconds + 10), 0u) << "each is closed after the time-out";
        std::this_thread::sleep_until(served + std::chrono::seconds(timeout_seconds + 2));
        EXPECT_EQ(current(s, 3), 71.5f) << "the connection that made a call with the token is kept past the time-out";
        hold_ctx.TryCancel();
        hold->Finish();
        for (int fd : idle) ::close(fd);
        stub = new_stub();
        EXPECT_NE(open_session(nullptr, nullptr, 5), 0u) << "a new client with the token, at once";
        EXPECT_TRUE(log_says("connections that made no call with the token")) << read_whole_file(log_file);
        EXPECT_EQ(daemon.exited(), -1) << "the daemon runs";
    }
    credentials.reset();
}

// Descriptors that run out all the same (the daemon's limit lowered under
// it): each connection that comes is closed, the connections the daemon has
// are served on, and accepting goes on once there are descriptors again.
TEST_F(NodeAttackTest, AcceptingGoesOnWhenTheDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' check of a dynamic type reads the vtable through a pipe,
    // which a process without a free descriptor cannot make: the daemon would
    // report each type it had not checked before. The release build runs it.
    GTEST_SKIP() << "a sanitized daemon needs free descriptors of its own";
#endif
    ASSERT_TRUE(start());
    ASSERT_NE(open_session(), 0u);
    rlimit before{};
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // The lowest free descriptor is past the limit: no descriptor is left.
    std::vector<int> fds = daemon_descriptors();
    rlim_t lowest_free = 0;
    while (std::binary_search(fds.begin(), fds.end(), static_cast<int>(lowest_free))) ++lowest_free;
    rlimit none{lowest_free, before.rlim_max};
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &none, nullptr), 0);
    std::vector<int> refused;
    for (int i = 0; i < 20; ++i) {
        int fd = connect_from();
        ASSERT_GE(fd, 0) << i;
        (void)!::send(fd, http2_preface.data(), http2_preface.size(), MSG_NOSIGNAL);
        refused.push_back(fd);
    }
    EXPECT_EQ(still_open(refused, 10), 0u) << "each is closed by the daemon";
    for (int fd : refused) ::close(fd);
    EXPECT_NE(open_session(), 0u) << "a connection it has is served on";
    EXPECT_TRUE(log_says("connections at once: the open files are near their limit")) << read_whole_file(log_file);
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &before, nullptr), 0);
    stub = new_stub();
    EXPECT_NE(open_session(nullptr, nullptr, 5), 0u) << "a new connection is accepted again";
}

// Sessions that no call holds go once unused for the session time-out: a
// client that opened every session of four addresses and went locks no one
// out for longer. A session held by its client (as ours are) stays, however
// long it is not used.
TEST_F(NodeAttackTest, SessionsThatNoCallHoldsGoSoon) {
    constexpr auto timeout = std::chrono::seconds(4);
    setenv("PAGEWELL_KNV_SESSION_TIMEOUT", std::to_string(timeout.count()).c_str(), 1);
    ASSERT_TRUE(start());
    com_ptr<IqvKNV> held = create_on(u"127.0.0.4");
    ASSERT_TRUE(held);
    const char* sources[] = {"127.0.100.1", "127.0.101.1", "127.0.102.1", "127.0.103.1"};
    const auto began = std::chrono::steady_clock::now();
    for (const char* source : sources) {
        auto own = stub_from(source);
        ASSERT_TRUE(own) << source;
        const auto first = std::chrono::steady_clock::now();
        for (int i = 0; i < (source == sources[3] ? 255 : 256); ++i) ASSERT_NE(open_session(nullptr, own.get()), 0u) << source << " " << i;
        // An address's share is taken: its next session is refused (while
        // its first is surely not gone: a loaded machine may take longer).
        if (source == sources[3]) break;   // the daemon is full
        grpc::StatusCode code = grpc::StatusCode::OK;
        const bool refused = open_session(&code, own.get()) == 0;
        if (std::chrono::steady_clock::now() - first < timeout) {
            EXPECT_TRUE(refused) << source;
            EXPECT_EQ(code, grpc::StatusCode::RESOURCE_EXHAUSTED) << source;
        }
    }
    // Every session is taken: a new client is refused now...
    grpc::StatusCode code = grpc::StatusCode::OK;
    const bool refused = open_session(&code) == 0;
    if (std::chrono::steady_clock::now() - began < timeout) {
        EXPECT_TRUE(refused);
        EXPECT_EQ(code, grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    // ...and served once they went, from any address, those of the sessions gone among them.
    // The addresses' sessions go a while apart, as they were opened on a
    // loaded machine: an open waits until those opened last have gone too.
    const auto until = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(10);
    auto open_once_gone = [&](pb::KnvNode::Stub* via) {
        std::uint64_t s = open_session(nullptr, via);
        for (; !s && std::chrono::steady_clock::now() < until; s = open_session(nullptr, via))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return s;
    };
    EXPECT_NE(open_once_gone(nullptr), 0u);
    auto again = stub_from(sources[0]);
    ASSERT_TRUE(again);
    for (int i = 0; i < 256; ++i) ASSERT_NE(open_once_gone(again.get()), 0u) << i;
    // The held session answers still.
    WORD state = 0;
    EXPECT_EQ(held->GetState(&state), S_OK);
}

// Archive streams take turns: one client from two addresses holds every
// place with streams it reads slowly, and opens a stream again at once
// whenever one ends; another client, whose every read needs a place, is
// served each time within its wait, as a stream that held its place for its
// turn is ended for it.
TEST_F(NodeAttackTest, StreamPlacesGoInTurnToTheStreamsThatWait) {
    write_big_archive(2000000);   // far more than the slow reads take
    setenv("PAGEWELL_KNV_STREAM_TURN", "1", 1);
    ASSERT_TRUE(start());
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    std::vector<grpc::ClientContext*> open;   // under lock, and the rest
    int holding = 0, ended = 0;
    std::vector<std::thread> hogs;
    std::unique_ptr<pb::KnvNode::Stub> stubs[2];
    const char* sources[] = {"127.0.110.1", "127.0.111.1"};
    for (int h = 0; h < 2; ++h) {
        stubs[h] = stub_from(sources[h]);
        ASSERT_TRUE(stubs[h]);
        for (int k = 0; k < 8; ++k) {
            std::uint64_t s = session_with_archive(stubs[h].get());
            ASSERT_NE(s, 0u);
            for (int i = 0; i < 4; ++i)
                hogs.emplace_back([&, h, s] {
                    for (;;) {
                        auto st = open_stream(s, 256, 120, stubs[h].get());
                        {
                            std::lock_guard<std::mutex> g(lock);
                            if (stopping) st->ctx.TryCancel();
                            open.push_back(&st->ctx);
                        }
                        pb::RecordPages m;
                        bool held = false;
                        while (st->reader->Read(&m)) {
                            if (!held) {
                                std::lock_guard<std::mutex> g(lock);
                                held = true;
                                ++holding;
                                changed.notify_all();
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        }
                        grpc::Status end = st->reader->Finish();
                        std::lock_guard<std::mutex> g(lock);
                        open.erase(std::find(open.begin(), open.end(), &st->ctx));
                        holding -= held;
                        if (stopping) return;
                        ended += held && end.error_code() == grpc::StatusCode::CANCELLED;
                        changed.notify_all();
                    }
                });
        }
    }
    std::vector<knv_arc_record> page(1024);
    for (int i = 0; i < 4; ++i) {
        {
            // Every place is theirs, once the streams ended for the reads
            // before are open again.
            std::unique_lock<std::mutex> g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(30), [&] { return holding == 64 && ended >= i; }))
                << i << ": " << holding << " streams held, " << ended << " ended";
        }
        com_ptr<IqvKNV> knv = create_on(u"127.0.0.4");
        auto archive = archive_of(knv.get());
        ASSERT_TRUE(archive) << i;
        knv_arc_key start{}, end{};
        start.seconds = big_base + static_cast<std::uint32_t>(i) * 1000;
        end.seconds = 0xFFFFFFFFu;
        int n = 0, status = -1;
        EXPECT_EQ(archive->ReadRecords(&start, &end, 0, nullptr, nullptr, 1024, &n, page.data(), &status), S_OK) << i;
        EXPECT_EQ(n, 1024) << i;
        EXPECT_EQ(page[0].seconds, start.seconds) << i;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        for (auto* c : open) c->TryCancel();
    }
    for (auto& t : hogs) t.join();
    RecordProperty("streams_ended_for_others", std::to_string(ended));
}

}  // namespace
