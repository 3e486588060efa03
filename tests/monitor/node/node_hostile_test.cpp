// A broken or hostile daemon: a server of the protocol of the test's own on
// 127.0.0.5 answers as a daemon never should. A page that reads it ends, the
// node failed and the reason given with it.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/api/qv_interfaces.h"
#include "monitor/node/knv_client.h"
#include "monitor/node/knv_node.grpc.pb.h"
#include "monitor/node/knv_wire.h"
#include "tests/support/files.h"
#include "tests/support/plant_fixture.h"
#include "tests/tools/render_lib.h"

namespace pb = pagewell::knv;
using grpc::ServerContext;
using grpc::Status;

namespace {

enum class answer {
    fair,
    stuck,           // every page holds the key the read started at
    disorder,        // a page out of key order
    too_many,        // a page larger than asked
    past_end,        // a record after the end key
    endless,         // fair pages of later and later keys, without end
    current_extra,   // more current values than asked
    current_other,   // a current value of another channel
    values_other,    // a value at a time of another channel
    events_many,     // more events than asked
    events_disorder, // events against the log's order
    events_endless,  // a log that never ends
    open_status,     // Open fails with a status text of the daemon's choosing
    open_error,      // Open answers a failure with a reason of the daemon's choosing
};

// What a hostile daemon would have a log say: lines of its own, a terminal's
// escapes, format specifiers, and no end.
const std::string hostile_text = "one\r\n00:00:00 Error: forged\x1b[2J\x07%s%n%x\xc2\x9b" + std::string(600, 'A');

// Answers every call a page makes: one node with an archive and an event log.
class fake_node final : public pb::KnvNode::Service {
public:
    std::atomic<answer> mode{answer::fair};

    Status Open(ServerContext*, const pb::OpenRequest*, pb::OpenReply* r) override {
        if (mode == answer::open_status) return Status(grpc::StatusCode::INTERNAL, hostile_text);
        if (mode == answer::open_error) {
            r->set_hr(static_cast<std::int32_t>(0x80004005u));
            r->set_error(hostile_text);
            return Status::OK;
        }
        r->set_session(7);
        return Status::OK;
    }
    Status Close(ServerContext*, const pb::SessionRequest*, pb::Result*) override { return Status::OK; }
    // Counts the calls that hold a session, each while its client keeps it.
    Status Hold(ServerContext* ctx, const pb::SessionRequest*, grpc::ServerWriter<pb::Result>*) override {
        ++held;
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --held;
        return Status::OK;
    }
    std::atomic<int> held{0};
    Status GetState(ServerContext*, const pb::SessionRequest*, pb::StateReply* r) override {
        r->set_state(1);
        return Status::OK;
    }
    Status GetServerCount(ServerContext*, const pb::SessionRequest*, pb::CountReply* r) override {
        r->set_count(1);
        return Status::OK;
    }
    Status GetArchive(ServerContext*, const pb::SessionRequest*, pb::CountReply* r) override {
        r->set_count(1);
        return Status::OK;
    }
    Status GetChannelList(ServerContext*, const pb::ChannelListRequest* q, pb::ChannelListReply* r) override {
        for (int i = 0; i <= q->max(); ++i) r->add_channels(static_cast<std::uint32_t>(i));
        return Status::OK;
    }

    Status ReadCurrent(ServerContext*, const pb::ReadCurrentRequest* q, pb::ReadCurrentReply* r) override {
        float v = 71.5f;
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (const auto& one : q->requests()) r->add_requests()->CopyFrom(one);
        for (auto& one : *r->mutable_requests()) one.set_value(bits);
        if (mode == answer::current_extra) r->add_requests()->CopyFrom(r->requests(0));
        if (mode == answer::current_other) r->mutable_requests(0)->set_channel(q->requests(0).channel() + 1);
        return Status::OK;
    }

    Status ReadValuesAt(ServerContext*, const pb::ValuesAtRequest* q, pb::ValuesAtReply* r) override {
        for (int i = 0; i < q->channels_size(); ++i) r->add_records();
        if (mode == answer::values_other) {
            pb::ArchiveRecord* rec = r->mutable_records(0);
            rec->set_seconds(q->t().seconds() - 1);
            rec->set_channel(q->channels(0) + 1);
        }
        return Status::OK;
    }

    Status ReadRecords(ServerContext* ctx, const pb::ReadRecordsRequest* q, grpc::ServerWriter<pb::RecordPages>* w) override {
        knv_arc_record start{}, end{};
        knv_from_message(q->start(), start);
        knv_from_message(q->end(), end);
        const int max = q->max();
        std::vector<knv_arc_record> page;
        auto send = [&] {
            pb::RecordPages m;
            knv_page_put(page.data(), static_cast<int>(page.size()), *m.add_pages());
            return !ctx->IsCancelled() && w->Write(m);
        };
        switch (mode.load()) {
        case answer::stuck:
            page.assign(static_cast<std::size_t>(max), start);
            while (send()) {
            }
            break;
        case answer::disorder:
            page.assign(2, start);
            page[0].seconds += 2;
            page[1].seconds += 1;
            send();
            break;
        case answer::too_many:
            page.assign(static_cast<std::size_t>(max) + 1, start);
            send();
            break;
        case answer::past_end:
            page.assign(1, end);
            page[0].seconds += 1;
            send();
            break;
        case answer::endless: {
            knv_arc_record key = start;
            for (bool more = true; more;) {
                page.clear();
                for (int i = 0; i < max; ++i) {
                    page.push_back(key);
                    knv_key_successor(key, key);
                }
                more = send();
            }
            break;
        }
        default: send();   // no records
        }
        return Status::OK;
    }

    Status ConnectEvents(ServerContext*, const pb::EventManagerRequest*, pb::ConnectReply*) override { return Status::OK; }
    Status DisconnectEvents(ServerContext*, const pb::SessionRequest*, pb::Result*) override { return Status::OK; }
    Status GetEventLog(ServerContext*, const pb::SessionRequest*, pb::EventLogReply* r) override {
        r->set_log(9);
        return Status::OK;
    }
    Status EventLog(ServerContext*, const pb::EventLogRequest* q, pb::EventLogReply2* r) override {
        if (q->op() == pb::EventLogRequest::SEEK_FIRST) next_id_ = 1;
        if (q->op() == pb::EventLogRequest::SEEK_BOOKMARK) next_id_ = static_cast<std::uint32_t>(q->value());
        if (q->op() != pb::EventLogRequest::REQUEST_RECORDS) return Status::OK;
        r->set_delivered(true);
        int n = 0;
        switch (mode.load()) {
        case answer::events_many: n = q->arg() + 1; break;
        case answer::events_disorder: n = 2; break;
        case answer::events_endless:
            // Slowly, so that what the page holds stays small.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = q->arg();
            break;
        default: break;
        }
        for (int i = 0; i < n; ++i) {
            pb::EventRecord* e = r->add_records();
            e->set_id(next_id_ + static_cast<std::uint32_t>(i));
            e->set_text("event");
        }
        if (mode == answer::events_disorder) r->mutable_records(1)->set_id(next_id_ - 1);
        // The last record comes again first after its bookmark.
        if (n > 0) next_id_ += static_cast<std::uint32_t>(n - 1);
        return Status::OK;
    }

private:
    std::atomic<std::uint32_t> next_id_{1};
};

class NodeHostileTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        std::string prj = read_whole_file(project);
        prj.replace(prj.find("node 0 Boiler"), 13, "node 0 Boiler host=127.0.0.5");
        write_file("plant.qvp", prj);
        setenv("PAGEWELL_HOME", root.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", (root + "/registry").c_str(), 1);
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.5:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&node);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        ASSERT_NE(port, 0);
        setenv("PAGEWELL_KNV_PORT", std::to_string(port).c_str(), 1);
    }
    void TearDown() override {
        if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
        for (const char* v : {"PAGEWELL_KNV_PORT", "PAGEWELL_KNV_DEADLINE", "PAGEWELL_KNV_TLS_CA"}) unsetenv(v);
        plant_fixture::TearDown();
    }
    render_result render(const std::vector<std::string>& exprs) { return render_expressions(root, project, exprs); }

    fake_node node;
    std::unique_ptr<grpc::Server> server;
};

const std::string stat_of_a_minute = "AVG(RNSTAT(CHAN('TEMP1', 0, 'Boiler'), 1772355600, 1772355660))";
const std::string current = "GETVAL(CHAN('TEMP1', 0, 'Boiler'))";

TEST_F(NodeHostileTest, APageEndsWithTheNodeFailedAndWhy) {
    const std::string bad = "127.0.0.5: bad reply from node 127.0.0.5: ";
    struct {
        answer mode;
        std::string expr;
        std::string said;
        const char* deadline = nullptr;   // PAGEWELL_KNV_DEADLINE, when not the default
    } cases[] = {
        {answer::stuck, stat_of_a_minute, bad + "record 0 of a page (1772355600.000 channel 0 attribute 0) is before the key it was read from"},
        {answer::disorder, stat_of_a_minute, bad + "record 1 of a page (1772355601.000 channel 0 attribute 0) is before the one before it"},
        {answer::too_many, stat_of_a_minute, bad + "a page of 1025 records where at most 1024 were asked for"},
        {answer::past_end, stat_of_a_minute, bad + "record 0 of a page (1772355661.000 channel 0 attribute 0) is past the end key"},
        {answer::endless, stat_of_a_minute, "127.0.0.5: an archive read of node 127.0.0.5 was not done within 3 s", "3"},
        {answer::current_extra, current, bad + "2 current values for 1 requests"},
        {answer::current_other, current, bad + "current value 0 is of channel 4 attribute 0 where channel 3 attribute 0 was asked for"},
        {answer::values_other, "READVAL(CHAN('TEMP1', 0, 'Boiler'), 1772355660)", bad + "value 0 (1772355659.000 channel 4 attribute 0) is not of channel 3"},
        // An event read fails alone; the node's next call fails with it.
        {answer::events_many, "SIZE(EVENTS('Boiler'))", bad + "129 events where at most 128 were asked for"},
        {answer::events_disorder, "SIZE(EVENTS('Boiler'))", bad + "event 1 (id 0) is out of the log's order"},
        {answer::events_endless, "SIZE(EVENTS('Boiler'))", "127.0.0.5: an event log read of node 127.0.0.5 was not done within 3 s", "3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.said);
        if (c.deadline) setenv("PAGEWELL_KNV_DEADLINE", c.deadline, 1);
        node.mode = c.mode;
        render_result r = render({c.expr, current});
        unsetenv("PAGEWELL_KNV_DEADLINE");
        EXPECT_EQ(r.status, render_written);
        EXPECT_EQ(r.failed_nodes, std::vector<std::string>{"127.0.0.5"});
        ASSERT_EQ(r.node_messages.size(), 1u);
        EXPECT_EQ(r.node_messages[0].substr(0, c.said.size()), c.said) << r.node_messages[0];
        std::vector<std::string> shown = page_paragraphs(read_whole_file(root + "/OUT.html"));
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0][0], '#') << shown[0];
    }
    // The same daemon answering fairly is read as any other.
    node.mode = answer::fair;
    render_result r = render({stat_of_a_minute, current, "SIZE(EVENTS('Boiler'))"});
    EXPECT_TRUE(r.failed_nodes.empty());
    EXPECT_TRUE(r.node_messages.empty());
    EXPECT_EQ(page_paragraphs(read_whole_file(root + "/OUT.html"))[1], "71.5");
}

// The daemon's own text, in its status or as its reason, reaches the daily
// log and render's stderr as one line of bounded length, said as it came.
TEST_F(NodeHostileTest, ADaemonsOwnWordsAreOneBoundedLine) {
    for (answer m : {answer::open_status, answer::open_error}) {
        SCOPED_TRACE(static_cast<int>(m));
        node.mode = m;
        render_result r = render({current});
        EXPECT_EQ(r.failed_nodes, std::vector<std::string>{"127.0.0.5"});
        ASSERT_EQ(r.node_messages.size(), 1u);
        const std::string& said = r.node_messages[0];
        EXPECT_NE(said.find("one  00:00:00 Error: forged [2J %s%n%x"), std::string::npos) << said;
        EXPECT_LE(said.size(), 600u);
        for (char c : said) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << said;
    }
}

// Lists longer than asked for fail the node at once, through the interfaces.
TEST_F(NodeHostileTest, AChannelListLongerThanAskedFailsTheNode) {
    COSERVERINFO host{0, u"127.0.0.5", nullptr, 0};
    MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &host, 1, &qi), S_OK);
    com_ptr<IqvKNV> knv;
    knv.attach(static_cast<IqvKNV*>(qi.pItf));
    com_ptr<IUnknown> unk;
    ASSERT_EQ(knv->GetArchive(unk.put()), S_OK);
    auto archive = com_query<IBwRegArchive>(unk.get());
    ASSERT_TRUE(archive);
    WORD channels[8];
    int count = -1, status = -1;
    com_take_error_text();
    EXPECT_LT(archive->GetChannelList(0, 8, &count, channels, &status), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(com_take_error_text(), "bad reply from node 127.0.0.5: 9 channels where at most 8 were asked for");
    WORD state = 0;
    EXPECT_LT(knv->GetState(&state), 0) << "the node's later calls fail as well";
    EXPECT_EQ(com_take_error_text(), "bad reply from node 127.0.0.5: 9 channels where at most 8 were asked for");
}

// A client holds its session by a call of its own for as long as it keeps the
// node, though nothing of the client waits on that call, and ends it when it
// lets the node go.
TEST_F(NodeHostileTest, TheSessionIsHeldWhileTheNodeIsKept) {
    auto held_soon = [&](int want) {
        for (int i = 0; i < 2000 && node.held != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return node.held == want;
    };
    {
        COSERVERINFO host{0, u"127.0.0.5", nullptr, 0};
        MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
        ASSERT_EQ(CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &host, 1, &qi), S_OK);
        com_ptr<IqvKNV> knv;
        knv.attach(static_cast<IqvKNV*>(qi.pItf));
        EXPECT_TRUE(held_soon(1));
    }
    EXPECT_TRUE(held_soon(0));
}

// A file of trusted certificates that holds none is named with the reason.
TEST_F(NodeHostileTest, AJunkCertificateFileIsNamed) {
    write_file("junk.pem", "not a certificate\n");
    write_file("broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    for (const char* name : {"junk.pem", "broken.pem"}) {
        std::string file = root + "/" + name;
        setenv("PAGEWELL_KNV_TLS_CA", file.c_str(), 1);
        render_result r = render({current});
        ASSERT_EQ(r.node_messages.size(), 1u);
        EXPECT_EQ(r.node_messages[0].rfind("127.0.0.5: " + file + " (PAGEWELL_KNV_TLS_CA): ", 0), 0u) << r.node_messages[0];
        EXPECT_EQ(r.failed_nodes, std::vector<std::string>{"127.0.0.5"});
    }
}

// A file of trusted certificates that is no regular file is refused before a
// byte is read: a FIFO without a writer would keep the connection waiting,
// /dev/zero would be read without end.
TEST_F(NodeHostileTest, TrustedCertificatesFromAFifoOrADeviceAreRefusedUnread) {
    const std::string fifo = root + "/certs.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {fifo, std::string("/dev/zero")}) {
        setenv("PAGEWELL_KNV_TLS_CA", file.c_str(), 1);
        render_result r = render({current});
        ASSERT_EQ(r.node_messages.size(), 1u);
        EXPECT_EQ(r.node_messages[0], "127.0.0.5: cannot read " + file + " (PAGEWELL_KNV_TLS_CA): not a regular file");
        EXPECT_EQ(r.failed_nodes, std::vector<std::string>{"127.0.0.5"});
    }
}

}  // namespace
