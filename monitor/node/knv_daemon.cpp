#include "monitor/node/knv_daemon.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/ascii.h"
#include "monitor/api/qv_interfaces.h"
#include "monitor/monitor.h"
#include "monitor/node/knv_node.grpc.pb.h"
#include "monitor/node/knv_listen_address.h"
#include "monitor/node/knv_wire.h"
#include "monitor/node_data.h"
#include "monitor/project.h"
#include "monitor/text.h"
#include "platform/com/kernel.h"
#include "platform/daemon/private_file.h"

namespace pb = pagewell::knv;
using grpc::Status;
using grpc::StatusCode;

namespace {

constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresult_of(0x80080005u);
constexpr std::size_t max_sessions = 1024;
constexpr std::size_t max_logs = 64;
constexpr auto idle_limit = std::chrono::hours(1);
// Archive streams open at once, of one session and of the daemon; a stream
// past the limit waits this long for another to end.
constexpr int max_session_streams = 4;
constexpr int max_peer_streams = 32;
constexpr int max_streams = 64;
// How long a stream waits for a place when its client does not say how long
// it waits for the stream's first message (metadata knv_wait_key).
constexpr auto stream_slot_wait = std::chrono::seconds(2);
// Sessions of one peer (its address).
constexpr std::size_t max_peer_sessions = 256;
// Refused calls that wait to be answered; past them a refusal is answered at once.
constexpr int max_delayed_refusals = 1024;
// The largest request of each kind of call, in bytes: a current-value
// request of the most entries, an archive request of the most channels and
// attributes, and the rest, whose requests are small.
constexpr std::size_t max_small_request = 4096;
constexpr std::size_t max_values_request = std::size_t(knv_max_request_values) * 20 + 64;
constexpr std::size_t max_archive_request = std::size_t(knv_max_request_channels) * 5 + 1024;
// Records of one message of a stream, and messages read ahead.
constexpr std::size_t message_records = 32 * 1024;
constexpr std::size_t messages_ahead = 2;
// Entries of a request that is answered on the transport's thread at most.
constexpr int quick_entries = 256;
// Steps an event log request may carry, done before it.
constexpr int max_log_steps = 8;
// Threads that wait on the transport's queue. One: every call's operations
// come back to it and the quick ones are answered there, with no hand-over
// between threads; several would pass the polling between them on every
// operation.
constexpr unsigned transport_threads = 1;
// A call's work ends by then even when its client set no deadline.
constexpr auto longest_call = std::chrono::seconds(60);
// Refusals of one peer: remembered this long, reported once in it.
constexpr auto refusal_memory = std::chrono::minutes(1);
constexpr std::size_t max_refusing_peers = 4096;



using steady = std::chrono::steady_clock;

// Receives the event log's answers on the thread that asked for them.
class event_sink final : public com_object<IqvEventClient> {
public:
    HRESULT Notify1() override { return S_OK; }
    HRESULT Notify2(int) override { return S_OK; }
    HRESULT Notify3(int) override { return S_OK; }
    HRESULT OnStatus(int status) override {
        delivered = true;
        this->status = status;
        records.clear();
        return S_OK;
    }
    HRESULT OnRecords(int, const knv_event_record* recs, int count, int) override {
        delivered = true;
        status = 0;
        records.clear();
        if (recs && count > 0) records.assign(recs, recs + count);
        return S_OK;
    }
    void reset() {
        delivered = false;
        status = 0;
        records.clear();
    }

    bool delivered = false;
    int status = 0;
    std::vector<knv_event_record> records;
};

struct log_entry {
    com_ptr<IqvEventLog> log;
    com_ptr<IConnectionPoint> point;
    event_sink* sink = nullptr;   // owned reference
    DWORD cookie = 0;
    bool filtered = false;        // a filter was set and not cleared since
};

struct session {
    std::mutex lock;
    std::string node;
    com_ptr<IqvKNV> knv;
    com_ptr<IqvChBrowser> browser;
    com_ptr<IqvEventManager> events;
    com_ptr<IBwRegArchive> archive;
    std::map<std::uint64_t, log_entry> logs;
    std::uint64_t next_log = 1;
    std::chrono::steady_clock::time_point used;
    std::string peer;   // the client's address
    bool held = false;  // a call holds it (Hold): it goes when that call ends
    int streams = 0;    // under the service's stream lock

    void release_log(log_entry& e) {
        if (e.point && e.cookie) e.point->Unadvise(e.cookie);
        e.point.reset();
        e.log.reset();
        if (e.sink) e.sink->Release();
        e.sink = nullptr;
    }
    ~session() {
        for (auto& l : logs) release_log(l.second);
    }
};

// The address of a peer ("ipv4:127.0.0.1:5000" is at "ipv4:127.0.0.1").
std::string peer_address(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

// Work that may take long (archive streams, large requests) runs on a few
// threads of the daemon's own, so that the transport's thread stays free; no
// call holds one while it waits (for its client, a place for its stream, the
// delay of a refusal, the end of its session).
class work_pool {
public:
    explicit work_pool(unsigned n) {
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~work_pool() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> g(lock_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            g.unlock();
            job();
            job = nullptr;   // what it held goes before the lock is taken again
            g.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Runs each job at its time, on one thread; jobs are short.
class timer_thread {
public:
    timer_thread() : thread_([this] { run(); }) {}
    ~timer_thread() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void at(steady::time_point when, std::function<void()> job) {
        {
            std::lock_guard<std::mutex> g(lock_);
            jobs_.emplace(when, std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(lock_);
        while (!stop_) {
            if (jobs_.empty()) {
                wake_.wait(g);
                continue;
            }
            auto first = jobs_.begin();
            if (first->first > steady::now()) {
                wake_.wait_until(g, first->first);
                continue;
            }
            auto job = std::move(first->second);
            jobs_.erase(first);
            g.unlock();
            job();
            job = nullptr;
            g.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::multimap<steady::time_point, std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

class call;
using call_ptr = std::shared_ptr<call>;

// What a handler learns of its call.
struct call_ctx {
    grpc::ServerContextBase* grpc;
    std::string peer() const { return grpc->peer(); }
    std::string address() const { return peer_address(grpc->peer()); }
    std::chrono::system_clock::time_point deadline() const { return grpc->deadline(); }
};

class node_service;
template <class Req, class Rep, Status (node_service::*Fn)(call_ctx*, const Req*, Rep*), bool (*Long)(const Req&)>
void unary(node_service& service, const call_ptr& c);

// Texts of the runtime are compared as the project reader compares names.
bool same_host(const std::string& a, const std::string& b) { return ascii_equal_nocase(a, b); }

class node_service {
public:
    explicit node_service(const knv_daemon_options& o)
        : options_(o), workers_(std::max(4u, std::thread::hardware_concurrency())) {
        stream_timeout_ = std::chrono::seconds(o.stream_timeout_seconds > 0 ? o.stream_timeout_seconds : 60);
        watch_streams();
    }

    // ------------------------------------------------------------ sessions

    Status Open(call_ctx* ctx, const pb::OpenRequest* req, pb::OpenReply* reply) {
        const knv_served_node* node = nullptr;
        for (auto& n : options_.nodes)
            if (!n.host.empty() && same_host(n.host, req->host())) node = &n;
        if (!node && options_.nodes.size() == 1) node = &options_.nodes[0];
        if (!node) {
            reply->set_hr(CO_E_SERVER_EXEC_FAILURE);
            return Status::OK;
        }
        std::vector<std::shared_ptr<session>> gone;   // released outside the map's lock
        const std::string peer = ctx->address();
        if (!room_for_session(gone, peer)) return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
        gone.clear();
        auto s = std::make_shared<session>();
        s->node = node->name;
        com_take_error_text();
        HRESULT hr = qv_create_node_service(node->folder, IID_IqvKNV, s->knv.put_void());
        if (FAILED(hr) || !s->knv) {
            reply->set_hr(FAILED(hr) ? hr : CO_E_SERVER_EXEC_FAILURE);
            reply->set_error(com_take_error_text());
            return Status::OK;
        }
        s->knv.query(s->browser);
        s->knv.query(s->events);
        s->used = std::chrono::steady_clock::now();
        s->peer = peer;
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Live sessions are never dropped for a new one.
            if (sessions_.size() >= max_sessions || sessions_of(peer) >= max_peer_sessions)
                return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
            do {
                if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
                    if (errno == EINTR) continue;
                    return Status(StatusCode::INTERNAL, "no random source");
                }
            } while (id == 0 || sessions_.count(id));
            sessions_[id] = s;
        }
        reply->set_hr(S_OK);
        reply->set_session(id);
        reply->set_takes(pb::TAKES_SEEK_WITH_RECORDS | pb::TAKES_LOG_STEPS_FIRST | pb::TAKES_LOG_READ_AHEAD |
                         pb::TAKES_LOG_WITH_CONNECT);
        // What a client asks first comes with the session: a round trip each
        // the less.
        if (req->start()) {
            std::lock_guard<std::mutex> g(s->lock);
            server_count(*s, *reply->mutable_servers());
            archive_of(*s, *reply->mutable_archive());
        }
        return Status::OK;
    }

    Status Close(call_ctx*, const pb::SessionRequest* req, pb::Result* reply) {
        std::shared_ptr<session> s;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = sessions_.find(req->session());
            if (it != sessions_.end()) {
                s = it->second;
                sessions_.erase(it);
            }
        }
        reply->set_hr(S_OK);
        return Status::OK;
    }

    // ------------------------------------------------------------ node service

    Status ReadCurrent(call_ctx* ctx, const pb::ReadCurrentRequest* req, pb::ReadCurrentReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            int n = req->requests_size();
            if (n > knv_max_request_values) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            std::vector<knv_value_request> requests(static_cast<std::size_t>(n));
            std::vector<std::uint8_t> status(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                if (!knv_from_message(req->requests(i), requests[i], status[i])) {
                    reply->set_hr(E_INVALIDARG);
                    return;
                }
                requests[i].status = &status[i];
            }
            DWORD seconds = 0;
            WORD ms = 0;
            HRESULT hr = s->knv->ReadCurrent(n, requests.data(), &seconds, &ms);
            reply->set_hr(hr);
            reply->set_seconds(seconds);
            reply->set_milliseconds(ms);
            for (int i = 0; i < n; ++i) knv_to_message(requests[i], status[i], *reply->add_requests());
        });
    }

    Status WriteValue(call_ctx* ctx, const pb::WriteValueRequest* req, pb::Result* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            WORD channel = 0;
            BYTE attribute = 0;
            int a = 0, value = 0;
            if (!fits(req->channel(), channel) || !fits(req->attribute(), attribute) || !fits(req->a(), a) ||
                !fits(req->value(), value)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            reply->set_hr(s->knv->WriteValue(a, channel, attribute, value));
        });
    }

    Status GetState(call_ctx* ctx, const pb::SessionRequest* req, pb::StateReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            WORD state = 0;
            reply->set_hr(s->knv->GetState(&state));
            reply->set_state(state);
        });
    }

    Status GetArchive(call_ctx* ctx, const pb::SessionRequest* req, pb::CountReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) { archive_of(*s, *reply); });
    }
    // Under the session's lock.
    static void archive_of(session& s, pb::CountReply& reply) {
        com_ptr<IUnknown> unk;
        com_take_error_text();
        HRESULT hr = s.knv->GetArchive(unk.put());
        // Why the node serves without its archive goes back with the answer.
        if (FAILED(hr)) reply.set_error(com_take_error_text());
        s.archive.reset();
        if (unk) unk.query(s.archive);
        reply.set_hr(hr);
        reply.set_count(s.archive ? 1 : 0);
    }

    // ------------------------------------------------------------ channel browser

    Status GetServerCount(call_ctx* ctx, const pb::SessionRequest* req, pb::CountReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) { server_count(*s, *reply); });
    }
    // Under the session's lock.
    static void server_count(session& s, pb::CountReply& reply) {
        int count = 0;
        reply.set_hr(s.browser ? s.browser->GetServerCount(&count) : E_NOINTERFACE);
        reply.set_count(count);
    }

    Status GetServerInfo(call_ctx* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply) {
        return server_info(ctx, req, reply, false);
    }
    Status GetServerName(call_ctx* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply) {
        return server_info(ctx, req, reply, true);
    }

    Status GetChannelCount(call_ctx* ctx, const pb::ChannelCountRequest* req, pb::CountReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            int count = 0;
            WORD server = 0;
            if (!fits(req->server(), server)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            reply->set_hr(s->browser ? s->browser->GetChannelCount(server, &count) : E_NOINTERFACE);
            reply->set_count(count);
        });
    }

    Status GetChannelInfos(call_ctx* ctx, const pb::ChannelCountRequest* req, pb::ChannelInfosReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->browser) {
                reply->set_hr(E_NOINTERFACE);
                return;
            }
            int count = 0;
            WORD server = 0;
            if (!fits(req->count(), count) || count < 0 || count > 65536 || !fits(req->server(), server)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            std::vector<knv_channel_info> infos(static_cast<std::size_t>(count));
            HRESULT hr = s->browser->GetChannelInfos(server, count, infos.data());
            reply->set_hr(hr);
            if (SUCCEEDED(hr))
                for (auto& i : infos) knv_to_message(i, *reply->add_infos());
        });
    }

    Status GetChannelInfo(call_ctx* ctx, const pb::ChannelInfoRequest* req, pb::ChannelInfoReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            knv_channel_info info;
            if (!knv_from_message(req->info(), info)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            reply->set_hr(s->browser ? s->browser->GetChannelInfo(&info) : E_NOINTERFACE);
            knv_to_message(info, *reply->mutable_info());
        });
    }

    // ------------------------------------------------------------ archive

    Status GetTimeRange(call_ctx* ctx, const pb::SessionRequest* req, pb::TimeRangeReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->archive) {
                reply->set_hr(E_UNEXPECTED);
                return;
            }
            knv_time first{}, last{};
            int status = 0;
            reply->set_hr(s->archive->GetTimeRange(&first, &last, &status));
            reply->mutable_first()->set_seconds(first.seconds);
            reply->mutable_first()->set_milliseconds(first.milliseconds);
            reply->mutable_last()->set_seconds(last.seconds);
            reply->mutable_last()->set_milliseconds(last.milliseconds);
            reply->set_status(status);
        });
    }

    Status GetChannelList(call_ctx* ctx, const pb::ChannelListRequest* req, pb::ChannelListReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->archive) {
                reply->set_hr(E_UNEXPECTED);
                return;
            }
            int max = 0;
            WORD start = 0;
            if (!fits(req->max(), max) || !fits(req->start(), start)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            if (max > 65536) max = 65536;   // there are no more channel numbers
            std::vector<WORD> channels(static_cast<std::size_t>(max > 0 ? max : 0));
            int count = 0, status = 0;
            HRESULT hr = s->archive->GetChannelList(start, max, &count, channels.data(), &status);
            reply->set_hr(hr);
            reply->set_status(status);
            if (SUCCEEDED(hr))
                for (int i = 0; i < count && i < max; ++i) reply->add_channels(channels[i]);
        });
    }

    // Pages follow one another as fast as the client takes them: while one
    // message is on its way the next is read, and no more. The first message
    // holds one page, so a short read is answered at once; later ones hold
    // more, which saves the cost of a message a page. A session, a peer and
    // the daemon have a few streams open at most, a stream waits for a place
    // as long as its client waits for its first message, and a stream whose
    // client stops taking its messages is ended (watch_streams).
    void ReadRecords(const call_ptr& c);
    Status ReadValuesAt(call_ctx* ctx, const pb::ValuesAtRequest* req, pb::ValuesAtReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->archive) {
                reply->set_hr(E_UNEXPECTED);
                return;
            }
            int count = req->channels_size();
            std::vector<WORD> channels;
            std::vector<std::uint8_t> attr_numbers;
            knv_time t{}, x{};
            knv_arc_attr_list attrs{};
            std::int32_t a = 0;
            if (count > knv_max_request_channels || !knv_channels_from_message(req->channels(), channels) ||
                !attr_list(req->attributes(), attr_numbers, attrs) || !knv_from_message(req->t(), t) || !knv_from_message(req->x(), x) ||
                !fits(req->a(), a)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            std::vector<knv_arc_record> records(static_cast<std::size_t>(count));
            int status = 0;
            qv_set_call_deadline(call_deadline(ctx));
            HRESULT hr = s->archive->ReadValuesAt(t, x, count, channels.data(), a, req->has_attributes() ? &attrs : nullptr,
                                                  records.data(), &status);
            qv_set_call_deadline(steady::time_point::max());
            reply->set_hr(hr);
            reply->set_status(status);
            if (SUCCEEDED(hr))
                for (auto& r : records) knv_to_message(r, *reply->add_records());
        });
    }

    // ------------------------------------------------------------ event manager and log

    Status ConnectEvents(call_ctx* ctx, const pb::EventManagerRequest* req, pb::ConnectReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            GUID client{};
            if (req->client().size() == 16) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(req->client().data());
                client.Data1 = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
                client.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
                client.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
                std::memcpy(client.Data4, b + 8, 8);
            }
            HRESULT hr = s->events ? s->events->Connect(&client) : E_NOINTERFACE;
            reply->set_hr(hr);
            // The log that a reader asks for next, opened as it opens it.
            if (FAILED(hr) || !req->then_log()) return;
            pb::EventLogReply& log = *reply->mutable_log();
            event_log_of(*s, log);
            auto it = s->logs.find(log.log());
            if (FAILED(log.hr()) || it == s->logs.end()) return;
            reply->set_opened(true);
            reply->set_open_hr(move_log(it->second, pb::EventLogRequest::OPEN, 1, 0));
        });
    }

    Status DisconnectEvents(call_ctx* ctx, const pb::SessionRequest* req, pb::Result* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            reply->set_hr(s->events ? s->events->Disconnect() : E_NOINTERFACE);
        });
    }

    Status GetEventLog(call_ctx* ctx, const pb::SessionRequest* req, pb::EventLogReply* reply) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) { event_log_of(*s, *reply); });
    }
    // Under the session's lock.
    static void event_log_of(session& s, pb::EventLogReply& reply) {
        if (!s.events) {
            reply.set_hr(E_NOINTERFACE);
            return;
        }
        com_ptr<IUnknown> unk;
        HRESULT hr = s.events->GetEventLog(unk.put());
        reply.set_hr(hr);
        if (FAILED(hr) || !unk) return;
        if (s.logs.size() >= max_logs) {
            reply.set_hr(E_OUTOFMEMORY);
            return;
        }
        log_entry e;
        if (FAILED(unk.query(e.log))) {
            reply.set_hr(E_NOINTERFACE);
            return;
        }
        // The daemon's own sink takes the answers; the client has its own.
        com_ptr<IConnectionPointContainer> container;
        if (SUCCEEDED(unk.query(container)) && SUCCEEDED(container->FindConnectionPoint(IID_IqvEventClient, e.point.put()))) {
            e.sink = new event_sink;
            if (FAILED(e.point->Advise(e.sink->unknown(), &e.cookie))) e.cookie = 0;
        }
        std::uint64_t id = s.next_log++;
        s.logs[id] = e;
        reply.set_log(id);
    }

    Status EventLog(call_ctx* ctx, const pb::EventLogRequest* req, pb::EventLogReply2* reply) {
        std::shared_ptr<session> s;
        if (Status st = enter(ctx, req->session(), s); !st.ok()) return st;
        std::lock_guard<std::mutex> g(s->lock);
        return event_log(s.get(), req, reply);
    }

    // A request for records of a log without a filter, of a few records at
    // most, costs what they cost: it is answered on the transport's thread
    // when the session is free (false when it is not, or the request may
    // take long: a filter may pass over the whole log for one record).
    bool quick_event_log(call_ctx* ctx, const pb::EventLogRequest* req, pb::EventLogReply2* reply, Status& st) {
        std::shared_ptr<session> s;
        if (st = enter(ctx, req->session(), s); !st.ok()) return true;
        std::unique_lock<std::mutex> g(s->lock, std::try_to_lock);
        if (!g.owns_lock()) return false;
        if (req->op() == pb::EventLogRequest::REQUEST_RECORDS) {
            auto it = s->logs.find(req->log());
            if (it != s->logs.end() && (it->second.filtered || req->arg() < 0 || req->ahead() < 0 || req->arg() > quick_entries ||
                                        req->ahead() > quick_entries - req->arg()))
                return false;
        }
        st = event_log(s.get(), req, reply);
        return true;
    }

private:
    // The operations that only reopen a log or move in it, which may also go
    // as steps before a request.
    static bool moves_log(int op) {
        using Op = pb::EventLogRequest;
        return op == Op::OPEN || op == Op::CLEAR_FILTER || op == Op::SEEK_BOOKMARK || op == Op::SEEK_FIRST || op == Op::SEEK_LAST;
    }
    static HRESULT move_log(log_entry& e, int op, int arg, DWORD bookmark) {
        using Op = pb::EventLogRequest;
        switch (op) {
        case Op::OPEN: return e.log->Open(arg);
        case Op::CLEAR_FILTER: {
            HRESULT hr = e.log->ClearFilter();
            if (SUCCEEDED(hr)) e.filtered = false;
            return hr;
        }
        case Op::SEEK_BOOKMARK: return e.log->SeekBookmark(bookmark);
        case Op::SEEK_FIRST: return e.log->SeekFirst();
        case Op::SEEK_LAST: return e.log->SeekLast();
        default: return E_INVALIDARG;
        }
    }

    // Under the session's lock.
    Status event_log(session* s, const pb::EventLogRequest* req, pb::EventLogReply2* reply) {
        auto it = s->logs.find(req->log());
        int arg = 0, arg2 = 0, op = -1;
        if (!fits(req->arg(), arg) || !fits(req->arg2(), arg2) || !fits(req->op(), op)) op = -1;   // answers E_INVALIDARG
        if (it == s->logs.end()) return Status(StatusCode::NOT_FOUND, "no such event log");
        log_entry& e = it->second;
        HRESULT hr = E_INVALIDARG;
        using Op = pb::EventLogRequest;
        // The steps that go first, all checked before any is done; their
        // answers are not the request's.
        if (req->first_size() > max_log_steps) op = -1;
        for (const pb::EventLogStep& step : req->first()) {
            int step_op = -1, step_arg = 0;
            DWORD id = 0;
            if (!fits(step.op(), step_op) || !fits(step.arg(), step_arg) || !fits(step.value(), id) || !moves_log(step_op)) op = -1;
        }
        if (op != -1)
            for (const pb::EventLogStep& step : req->first())
                move_log(e, static_cast<int>(step.op()), static_cast<int>(step.arg()), static_cast<DWORD>(step.value()));
        switch (op) {
        case Op::OPEN:
        case Op::CLEAR_FILTER:
        case Op::SEEK_FIRST:
        case Op::SEEK_LAST: hr = move_log(e, op, arg, 0); break;
        case Op::SET_FILTER: {
            knv_event_filter f{};
            if (req->has_filter() && !knv_from_message(req->filter(), f)) break;
            e.filtered = true;
            hr = e.log->SetFilter(arg, arg2, req->has_filter() ? &f : nullptr);
            break;
        }
        case Op::SEEK_BOOKMARK: {
            DWORD id = 0;
            if (fits(req->value(), id)) hr = move_log(e, op, arg, id);
            break;
        }
        case Op::SEEK_POSITION: hr = e.log->SeekPosition(arg, arg2); break;
        case Op::SEEK_TIME: {
            std::uint64_t v = req->value();
            hr = e.log->SeekTime(FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)});
            break;
        }
        case Op::REQUEST_RECORDS: {
            // The seek that goes with the request: its answer is not the
            // request's, as a reader that seeks and then asks does not heed it.
            int before = 0, ahead = 0;
            DWORD id = 0;
            if (!fits(req->before(), before) || !fits(req->ahead(), ahead) || ahead < 0 ||
                (ahead > 0 && (arg <= 0 || std::int64_t(ahead) > 3 * std::int64_t(arg) ||
                               std::int64_t(arg) + ahead > std::numeric_limits<int>::max())))
                break;
            if (before == Op::SEEK_FIRST)
                e.log->SeekFirst();
            else if (before == Op::SEEK_BOOKMARK && fits(req->value(), id))
                e.log->SeekBookmark(id);
            else if (before != 0)
                break;
            if (e.sink) e.sink->reset();
            EnsureMessageQueue();
            hr = e.log->RequestRecords(arg + ahead);
            // The log answers through this thread's messages.
            pump_thread_messages();
            if (e.sink && e.sink->delivered) {
                reply->set_delivered(true);
                reply->set_status(e.sink->status);
                for (auto& r : e.sink->records) knv_to_message(r, *reply->add_records());
                e.sink->reset();
            }
            break;
        }
        case Op::RELEASE:
            s->release_log(e);
            s->logs.erase(it);
            hr = S_OK;
            break;
        default: break;
        }
        reply->set_hr(hr);
        return Status::OK;
    }

    Status server_info(call_ctx* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply, bool name_only) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            knv_server_info info{};
            int index = 0;
            HRESULT hr = !knv_from_message(req->info(), info) || !fits(req->index(), index) ? E_INVALIDARG
                         : !s->browser                        ? E_NOINTERFACE
                         : name_only ? s->browser->GetServerName(&info)
                                     : s->browser->GetServerInfo(index, &info);
            reply->set_hr(hr);
            knv_to_message(info, *reply->mutable_info());
        });
    }

    template <class T, class V>
    static bool fits(V v, T& out) {
        return knv_fit(v, out);
    }

    // An attribute list: each number a byte, no more than a request's channels.
    static bool attr_list(const pb::AttrList& m, std::vector<std::uint8_t>& numbers, knv_arc_attr_list& out) {
        if (m.attributes_size() > knv_max_request_channels || !knv_attrs_from_message(m, numbers)) return false;
        out.count = static_cast<std::int32_t>(numbers.size());
        out.attributes = numbers.data();
        return fits(m.limit(), out.limit) && fits(m.reserved(), out.reserved);
    }

    // The call's deadline on this host's clock, at most longest_call away.
    static steady::time_point call_deadline(call_ctx* ctx) {
        auto left = ctx->deadline() - std::chrono::system_clock::now();
        auto now = steady::now();
        if (left > longest_call) return now + longest_call;
        return now + std::chrono::duration_cast<steady::duration>(left);
    }

public:
    // Whether the call carries the token. A refused call is answered after
    // delay: the peer waits the longer the more it was refused lately, and
    // its refusals are logged once a minute with their count.
    bool token_ok(const grpc::ServerContextBase* ctx, steady::duration& delay) {
        delay = steady::duration::zero();
        const auto& md = ctx->client_metadata();
        auto it = md.find(knv_token_key);
        if (it != md.end() && knv_token_equal(std::string(it->second.data(), it->second.size()), options_.token)) return true;
        const bool without = it == md.end();
        std::string peer = ctx->peer();
        std::string address = peer_address(peer);
        auto now = steady::now();
        int recent = 0;
        long unreported = -1;   // -1: not logged this time
        {
            std::lock_guard<std::mutex> g(refusal_lock_);
            if (refusals_.size() >= max_refusing_peers && !refusals_.count(address)) {
                for (auto p = refusals_.begin(); p != refusals_.end();)
                    p = now - p->second.last > refusal_memory ? refusals_.erase(p) : std::next(p);
                if (refusals_.size() >= max_refusing_peers) refusals_.clear();
            }
            refusal& r = refusals_[address];
            if (now - r.last > refusal_memory) r.recent = 0;
            r.last = now;
            recent = ++r.recent;
            auto& kind = without ? r.without : r.wrong;
            if (!kind.reported || now - kind.reported_at >= refusal_memory) {
                unreported = kind.unreported;
                kind.reported = true;
                kind.reported_at = now;
                kind.unreported = 0;
            } else {
                ++kind.unreported;
            }
        }
        if (unreported >= 0) {
            std::fprintf(stderr, "knv-node: refused a client %s: %s", without ? "without a token" : "with a wrong token", peer.c_str());
            if (unreported > 0) std::fprintf(stderr, " (and %ld more from %s in the last minute)", unreported, address.c_str());
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        // 0, 25 ms, 50 ms, ... up to 2 s.
        if (recent > 1) {
            auto d = std::chrono::milliseconds(25) * (1 << std::min(recent - 2, 7));
            delay = std::min<std::chrono::milliseconds>(d, std::chrono::seconds(2));
        }
        return false;
    }

    // Calls the transport may still hand back, for a stop that waits for them.
    void call_began() {
        std::lock_guard<std::mutex> g(calls_lock_);
        ++calls_;
    }
    void call_gone() {
        std::lock_guard<std::mutex> g(calls_lock_);
        if (--calls_ == 0) calls_wake_.notify_all();
    }
    void wait_calls_gone() {
        std::unique_lock<std::mutex> g(calls_lock_);
        calls_wake_.wait(g, [this] { return calls_ == 0; });
    }
    timer_thread& timers() { return timers_; }
    work_pool& workers() { return workers_; }

    // A call that holds its session: the session goes when the call ends.
    void Hold(const call_ptr& c);
    void hold_ended(std::uint64_t id) {
        std::shared_ptr<session> s;   // released outside the map's lock
        std::lock_guard<std::mutex> g(lock_);
        auto it = sessions_.find(id);
        if (it != sessions_.end() && it->second->held) {
            s = it->second;
            sessions_.erase(it);
        }
    }
    // A call ended early (its client cancelled it or went): one that waits
    // for a stream's place waits no more.
    void call_cancelled(call* c);
    void stream_ended(call* c);
    void stream_written(const call_ptr& c, bool ok);

    template <class Req, class Rep, Status (node_service::*Fn)(call_ctx*, const Req*, Rep*), bool (*Long)(const Req&)>
    void run_unary(const call_ptr& c) {
        unary<Req, Rep, Fn, Long>(*this, c);
    }
    void run_events(const call_ptr& c);

    // Streams: one that takes a place and reads, one that waits for one.
    struct record_stream;

private:
    void begin_stream(const call_ptr& c, bool here);
    void fill_next(const call_ptr& c, bool here);
    void encode(const call_ptr& c, const pb::RecordPages& pages, std::uint64_t place);
    void send_ready(call& c);
    bool take_slot(record_stream& st, call* c);
    void grant_waiting(std::vector<call_ptr>& granted);

    // Makes room for one more session: idle ones that no call holds go;
    // false when the daemon, or the peer, is full of live ones.
    bool room_for_session(std::vector<std::shared_ptr<session>>& gone, const std::string& peer) {
        std::lock_guard<std::mutex> g(lock_);
        auto now = steady::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (!it->second->held && now - it->second->used > idle_limit) {
                gone.push_back(it->second);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        return sessions_.size() < max_sessions && sessions_of(peer) < max_peer_sessions;
    }
    // Under lock_.
    std::size_t sessions_of(const std::string& peer) const {
        std::size_t n = 0;
        for (auto& [id, s] : sessions_) n += s->peer == peer;
        return n;
    }

    // Ends the streams whose clients took no message within the time-out;
    // runs on the timer thread now and then.
    void watch_streams();

public:
    void stop_watching() {
        std::lock_guard<std::mutex> g(stream_lock_);
        stopping_ = true;
    }

private:
    // Runs body on the request's session, under the session's lock; an
    // unknown session ends the call instead.
    template <class Request, class Body>
    Status in_session(call_ctx* ctx, const Request* req, Body&& body) {
        std::shared_ptr<session> s;
        if (Status st = enter(ctx, req->session(), s); !st.ok()) return st;
        std::lock_guard<std::mutex> g(s->lock);
        body(s);
        return Status::OK;
    }

    Status enter(call_ctx*, std::uint64_t id, std::shared_ptr<session>& out) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return Status(StatusCode::NOT_FOUND, "no such session");
        it->second->used = std::chrono::steady_clock::now();
        out = it->second;
        return Status::OK;
    }

    struct refusal {
        struct kind {
            bool reported = false;
            steady::time_point reported_at;
            long unreported = 0;
        };
        int recent = 0;
        steady::time_point last;
        kind without, wrong;
    };

    const knv_daemon_options& options_;
    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<session>> sessions_;

    std::mutex refusal_lock_;
    std::unordered_map<std::string, refusal> refusals_;

    // Streams open, of each peer, and those that wait for a place, under stream_lock_.
    struct waiting {
        std::uint64_t id;
        call_ptr c;
    };
    std::mutex stream_lock_;
    int streams_ = 0;
    std::map<std::string, int> peer_streams_;
    std::map<call*, steady::time_point> open_streams_;   // and when each last moved
    std::list<waiting> waiting_;
    std::uint64_t next_waiting_ = 1;
    bool stopping_ = false;
    steady::duration stream_timeout_;
    std::mutex calls_lock_;
    std::condition_variable calls_wake_;
    int calls_ = 0;
    timer_thread timers_;
    work_pool workers_;   // goes first: its jobs may use the rest
};

// One call. Its token is checked before its message is read; a refused call
// is answered after its delay without being read. A request is answered on
// the thread that read it; a stream writes message after message, a hold
// waits for its end. The call owns itself until every operation it started
// came back and the transport is done with it (and is held by whatever work
// for it waits).
struct method_entry;

class call final {
public:
    enum class stage { reading, working, refused, waiting, streaming, holding };
    enum op { op_new, op_read, op_write, op_finish, op_done, op_count };
    // What comes back from the completion queue: the call and the operation.
    struct tag {
        call* c;
        op what;
    };

    explicit call(node_service& service) : service_(service), io_(&ctx_) {
        for (int i = 0; i < op_count; ++i) tags_[i] = tag{this, static_cast<op>(i)};
    }

    grpc::ServerContextBase* context() { return &ctx_; }

    // Ends the call, once; after the write on its way, if one is.
    void finish(const Status& st) {
        std::lock_guard<std::mutex> g(lock_);
        if (finished_) return;
        finished_ = true;
        if (writing_) {
            deferred_ = st;
            return;
        }
        ++pending_;
        io_.Finish(st, &tags_[op_finish]);
    }
    // Answers with one message and ends the call, once.
    void reply(const google::protobuf::Message& m) {
        grpc::ByteBuffer out;
        bool own = false;
        if (!grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(m, &out, &own).ok()) {
            finish(Status(StatusCode::INTERNAL, "cannot encode the answer"));
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        if (finished_ || writing_) return;
        finished_ = true;
        out_.Swap(&out);
        ++pending_;
        io_.WriteAndFinish(out_, grpc::WriteOptions(), Status::OK, &tags_[op_finish]);
    }
    // Under lock_, with no write on its way: sends one message.
    void write_locked(grpc::ByteBuffer& bytes) {
        writing_ = true;
        out_.Swap(&bytes);
        ++pending_;
        io_.Write(out_, &tags_[op_write]);
    }
    template <class Request>
    bool request(Request& r) {
        return grpc::GenericDeserialize<grpc::ProtoBufferReader, Request>(&in_, &r).ok();
    }

    // One operation came back.
    void event(op what, bool ok);

    node_service& service_;
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter io_;
    tag tags_[op_count];
    const method_entry* method_ = nullptr;
    grpc::ByteBuffer in_, out_;
    std::mutex lock_;
    bool finished_ = false, cancelled_ = false, writing_ = false, done_ = false;
    std::optional<Status> deferred_;   // a finish that waits for the write on its way
    int pending_ = 0;                  // operations started that did not come back
    stage stage_ = stage::reading;
    std::uint64_t held_session_ = 0;
    std::shared_ptr<node_service::record_stream> stream_;
    call_ptr self_;

private:
    void start();
    void read_done(bool ok);
    void write_done(bool ok);
    void cancelled();
};

// What the daemon knows of each method: the largest request it takes and
// what answers it.
struct method_entry {
    const char* name;
    std::size_t max_request;
    void (node_service::*run)(const call_ptr&);
};

// Which requests may take long enough to go to the work pool; the rest are
// answered on the transport's thread, which costs no hand-over.
template <class Req>
bool quick(const Req&) {
    return false;
}
template <class Req>
bool slow(const Req&) {
    return true;
}
bool long_values(const pb::ReadCurrentRequest& r) { return r.requests_size() > quick_entries; }
bool long_values_at(const pb::ValuesAtRequest& r) { return r.channels_size() > quick_entries; }

template <class Req, class Rep, Status (node_service::*Fn)(call_ctx*, const Req*, Rep*)>
void answer(node_service& service, const call_ptr& c, const Req& req) {
    Rep rep;
    call_ctx ctx{c->context()};
    Status st = (service.*Fn)(&ctx, &req, &rep);
    if (st.ok())
        c->reply(rep);
    else
        c->finish(st);
}

template <class Req, class Rep, Status (node_service::*Fn)(call_ctx*, const Req*, Rep*), bool (*Long)(const Req&)>
void unary(node_service& service, const call_ptr& c) {
    Req req;
    if (!c->request(req)) {
        c->finish(Status(StatusCode::INVALID_ARGUMENT, "not a request"));
        return;
    }
    if (!Long(req)) return answer<Req, Rep, Fn>(service, c, req);
    auto held = std::make_shared<Req>(std::move(req));
    service.workers().post([&service, c, held] { answer<Req, Rep, Fn>(service, c, *held); });
}

// A stream message and its pages in one arena: a few blocks a message
// rather than an allocation for every page and list.
struct arena_message {
    static google::protobuf::ArenaOptions options() {
        google::protobuf::ArenaOptions o;
        o.start_block_size = 64 * 1024;
        o.max_block_size = 1024 * 1024;
        return o;
    }
    google::protobuf::Arena arena{options()};
    pb::RecordPages* pages = google::protobuf::Arena::CreateMessage<pb::RecordPages>(&arena);
};

void node_service::run_events(const call_ptr& c) {
    pb::EventLogRequest req;
    if (!c->request(req)) {
        c->finish(Status(StatusCode::INVALID_ARGUMENT, "not a request"));
        return;
    }
    if (req.op() != pb::EventLogRequest::REQUEST_RECORDS)
        return answer<pb::EventLogRequest, pb::EventLogReply2, &node_service::EventLog>(*this, c, req);
    pb::EventLogReply2 rep;
    Status st;
    call_ctx ctx{c->context()};
    if (quick_event_log(&ctx, &req, &rep, st)) {
        if (st.ok())
            c->reply(rep);
        else
            c->finish(st);
        return;
    }
    auto held = std::make_shared<pb::EventLogRequest>(std::move(req));
    workers_.post([this, c, held] { answer<pb::EventLogRequest, pb::EventLogReply2, &node_service::EventLog>(*this, c, *held); });
}

struct node_service::record_stream {
    std::shared_ptr<session> s;
    std::string peer;
    pb::ReadRecordsRequest req;
    std::vector<std::uint16_t> channel_numbers;
    std::vector<std::uint8_t> attr_numbers;
    knv_arc_channel_list channels{};
    knv_arc_attr_list attrs{};
    knv_arc_key start{}, end{};
    std::int32_t a = 0;
    int max = 0;
    std::vector<knv_arc_record> buf;
    bool more = true;   // the filling worker's alone
    std::size_t pages_per_message = 1;
    bool slot = false;  // under the service's stream lock
    // Under the call's lock: a message being filled; the last is filled; the
    // client is gone; messages filled and those handed to the transport (no
    // more than messages_ahead wait for the one on its way); those encoded
    // that wait for their turn, by their place in the stream.
    bool filling = false, ended = false, broken = false;
    std::uint64_t filled = 0, sent = 0;
    std::map<std::uint64_t, grpc::ByteBuffer> ready;
    std::atomic<bool> stop{false};   // the client is gone: no page more is read

    // The next message: one page at first, then more, up to a number of
    // records. On the transport's thread (here) it reads only when the
    // session is free, and false says that it read nothing for that.
    bool fill(call_ctx& ctx, pb::RecordPages& pages, bool here) {
        std::size_t records = 0;
        // Each message's reads have a call's time, and no more than the stream's.
        qv_set_call_deadline(call_deadline_of(ctx));
        while (more && !stop && static_cast<std::size_t>(pages.pages_size()) < pages_per_message && records < message_records) {
            int n = 0, status = 0;
            HRESULT hr;
            {
                std::unique_lock<std::mutex> g(s->lock, std::defer_lock);
                if (!here) {
                    g.lock();
                } else if (!g.try_lock()) {
                    qv_set_call_deadline(steady::time_point::max());
                    return false;
                }
                hr = s->archive ? s->archive->ReadRecords(&start, &end, a, req.has_channels() ? &channels : nullptr,
                                                          req.has_attributes() ? &attrs : nullptr, max, &n, buf.data(), &status)
                                : E_UNEXPECTED;
            }
            if (n < 0 || n > max || FAILED(hr)) n = 0;
            pb::RecordPage* page = pages.add_pages();
            page->set_hr(hr);
            page->set_status(status);
            knv_page_put(buf.data(), n, *page, req.compact());
            records += static_cast<std::size_t>(n);
            more = SUCCEEDED(hr) && status == 0 && n == max && max > 0 && knv_key_successor(buf[n - 1], start);
        }
        qv_set_call_deadline(steady::time_point::max());
        pages_per_message = std::min<std::size_t>(pages_per_message * 8, 128);
        return true;
    }
    static steady::time_point call_deadline_of(call_ctx& ctx) {
        auto left = ctx.deadline() - std::chrono::system_clock::now();
        auto now = steady::now();
        if (left > longest_call) return now + longest_call;
        return now + std::chrono::duration_cast<steady::duration>(left);
    }
};

// How long a stream may wait for a place: a little less than its client
// waits for its first message, never past its deadline.
steady::duration slot_wait_of(call_ctx& ctx) {
    steady::duration wait = stream_slot_wait;
    const auto& md = ctx.grpc->client_metadata();
    if (auto it = md.find(knv_wait_key); it != md.end()) {
        std::string v(it->second.data(), it->second.size());
        char* e = nullptr;
        long seconds = std::strtol(v.c_str(), &e, 10);
        if (!v.empty() && *e == 0 && seconds >= 1 && seconds <= 3600) wait = std::chrono::milliseconds(seconds * 900);
    }
    auto left = std::chrono::duration_cast<steady::duration>(ctx.deadline() - std::chrono::system_clock::now());
    return std::max(steady::duration::zero(), std::min({wait, left, steady::duration(longest_call)}));
}

void node_service::ReadRecords(const call_ptr& c) {
    auto st = std::make_shared<record_stream>();
    if (!c->request(st->req)) {
        c->finish(Status(StatusCode::INVALID_ARGUMENT, "not a request"));
        return;
    }
    call_ctx ctx{c->context()};
    if (Status e = enter(&ctx, st->req.session(), st->s); !e.ok()) {
        c->finish(e);
        return;
    }
    const pb::ReadRecordsRequest& req = st->req;
    auto failed = [&](HRESULT hr) {
        pb::RecordPages pages;
        pages.add_pages()->set_hr(hr);
        c->reply(pages);
    };
    if (req.channels_size() > knv_max_request_channels || !knv_channels_from_message(req.channels(), st->channel_numbers) ||
        !attr_list(req.attributes(), st->attr_numbers, st->attrs) || !knv_from_message(req.start(), st->start) ||
        !knv_from_message(req.end(), st->end) || !fits(req.a(), st->a) || !fits(req.max(), st->max))
        return failed(req.max() > knv_max_page && fits(req.max(), st->max) ? E_OUTOFMEMORY : E_INVALIDARG);
    st->channels = knv_arc_channel_list{static_cast<std::int32_t>(st->channel_numbers.size()), st->channel_numbers.data()};
    if (st->max > knv_max_page) return failed(E_OUTOFMEMORY);
    st->buf.resize(static_cast<std::size_t>(st->max > 0 ? st->max : 1));
    st->peer = ctx.address();
    const steady::duration wait = slot_wait_of(ctx);
    c->stream_ = st;
    std::uint64_t id = 0;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> g(stream_lock_);
        stopping = stopping_;
        if (!stopping && !take_slot(*st, c.get())) {
            id = next_waiting_++;
            std::lock_guard<std::mutex> cg(c->lock_);
            c->stage_ = call::stage::waiting;
            waiting_.push_back({id, c});
        }
    }
    if (stopping) return c->finish(Status(StatusCode::UNAVAILABLE, "the daemon stops"));
    if (!id) return begin_stream(c, true);
    // Refused once its wait is over, if no place came.
    timers_.at(steady::now() + wait, [this, id] {
        call_ptr late;
        {
            std::lock_guard<std::mutex> g(stream_lock_);
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
                if (it->id == id) {
                    late = std::move(it->c);
                    waiting_.erase(it);
                    break;
                }
        }
        if (late) late->finish(Status(StatusCode::RESOURCE_EXHAUSTED, "too many archive streams"));
    });
}

bool node_service::take_slot(record_stream& st, call* c) {
    int& of_peer = peer_streams_[st.peer];
    if (st.s->streams >= max_session_streams || of_peer >= max_peer_streams || streams_ >= max_streams) return false;
    ++st.s->streams;
    ++of_peer;
    ++streams_;
    open_streams_[c] = steady::now();
    st.slot = true;
    return true;
}

// Under stream_lock_: the waiting streams that now find a place, to start
// once the lock is left.
void node_service::grant_waiting(std::vector<call_ptr>& granted) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (take_slot(*it->c->stream_, it->c.get())) {
            granted.push_back(std::move(it->c));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

void node_service::begin_stream(const call_ptr& c, bool here) {
    {
        std::unique_lock<std::mutex> g(c->lock_);
        if (c->finished_) return;
        if (c->cancelled_) {   // gone while it waited for its place
            g.unlock();
            c->finish(Status(StatusCode::CANCELLED, "cancelled"));
            return;
        }
        c->stage_ = call::stage::streaming;
        c->stream_->filling = true;
    }
    fill_next(c, here);
}

// Fills message after message while fewer than messages_ahead wait for the
// one on its way; each is encoded and sent on the same worker before the
// next is filled, as a hand-over between threads costs more than the
// encoding it would spread. On the transport's thread (here) only the first
// message of a stream is filled, which holds one page, and it is encoded and
// sent at once: the rest goes on on the workers.
void node_service::fill_next(const call_ptr& c, bool here) {
    record_stream& st = *c->stream_;
    call_ctx ctx{c->context()};
    for (;;) {
        auto held = std::make_shared<arena_message>();
        pb::RecordPages* pages = held->pages;
        if (!st.fill(ctx, *pages, here)) {   // the session is busy: a worker waits for it
            workers_.post([this, c] { fill_next(c, false); });
            return;
        }
        std::uint64_t place = 0;
        bool go_on = false;
        {
            std::unique_lock<std::mutex> g(c->lock_);
            st.filling = false;
            st.ended = !st.more;
            if (c->finished_) return;
            if (c->cancelled_ || st.broken) {
                g.unlock();
                c->finish(Status(StatusCode::CANCELLED, "the stream ended"));
                return;
            }
            place = st.filled++;
            go_on = !st.ended && st.filled - st.sent < messages_ahead;
            st.filling = go_on;
        }
        if (here) {
            if (go_on) workers_.post([this, c] { fill_next(c, false); });
            encode(c, *pages, place);
            return;
        }
        encode(c, *pages, place);
        if (!go_on) return;
    }
}

// Encodes a message and sends it in its turn.
void node_service::encode(const call_ptr& c, const pb::RecordPages& pages, std::uint64_t place) {
    grpc::ByteBuffer bytes;
    bool own = false;
    const bool encoded = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(pages, &bytes, &own).ok();
    std::unique_lock<std::mutex> g(c->lock_);
    if (c->finished_) return;
    if (c->cancelled_ || c->stream_->broken || !encoded) {
        g.unlock();
        c->finish(Status(StatusCode::CANCELLED, "the stream ended"));
        return;
    }
    c->stream_->ready.emplace(place, std::move(bytes));
    send_ready(*c);
}

// Under the call's lock: the next message goes when it is encoded and the
// one before is on its way no more.
void node_service::send_ready(call& c) {
    record_stream& st = *c.stream_;
    if (c.writing_ || st.ready.empty() || st.ready.begin()->first != st.sent) return;
    c.write_locked(st.ready.begin()->second);
    st.ready.erase(st.ready.begin());
    ++st.sent;
}

void node_service::Hold(const call_ptr& c) {
    pb::SessionRequest req;
    if (!c->request(req)) {
        c->finish(Status(StatusCode::INVALID_ARGUMENT, "not a request"));
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = sessions_.find(req.session());
        if (it == sessions_.end()) {
            c->finish(Status(StatusCode::NOT_FOUND, "no such session"));
            return;
        }
        it->second->held = true;
    }
    bool gone = false;
    {
        // One answer says that the session is held; the call then waits for its end.
        pb::Result held;
        held.set_hr(S_OK);
        grpc::ByteBuffer bytes;
        bool own = false;
        bool encoded = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(held, &bytes, &own).ok();
        std::lock_guard<std::mutex> g(c->lock_);
        c->held_session_ = req.session();
        c->stage_ = call::stage::holding;
        gone = c->cancelled_;
        if (!gone && !c->finished_ && !c->writing_ && encoded) c->write_locked(bytes);
    }
    if (gone) {
        hold_ended(req.session());
        c->finish(Status(StatusCode::CANCELLED, "the session ended"));
    }
}

void node_service::call_cancelled(call* c) {
    call_ptr waited;
    {
        std::lock_guard<std::mutex> g(stream_lock_);
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (it->c.get() == c) {
                waited = std::move(it->c);
                waiting_.erase(it);
                break;
            }
    }
    if (waited) waited->finish(Status(StatusCode::CANCELLED, "cancelled"));
}

void node_service::stream_ended(call* c) {
    std::vector<call_ptr> granted;
    {
        std::lock_guard<std::mutex> g(stream_lock_);
        record_stream& st = *c->stream_;
        if (!st.slot) return;
        st.slot = false;
        --st.s->streams;
        if (--peer_streams_[st.peer] <= 0) peer_streams_.erase(st.peer);
        --streams_;
        open_streams_.erase(c);
        grant_waiting(granted);
    }
    for (auto& w : granted) workers_.post([this, w] { begin_stream(w, false); });
}

void node_service::stream_written(const call_ptr& c, bool ok) {
    if (ok) {
        std::lock_guard<std::mutex> g(stream_lock_);
        if (auto it = open_streams_.find(c.get()); it != open_streams_.end()) it->second = steady::now();
    }
    record_stream& st = *c->stream_;
    std::unique_lock<std::mutex> g(c->lock_);
    if (c->finished_) return;
    if (!ok) {
        st.broken = true;
        st.stop = true;
        if (st.filling || st.filled != st.sent + st.ready.size()) return;   // the worker that fills or encodes ends it
        g.unlock();
        c->finish(Status(StatusCode::CANCELLED, "the client is gone"));
        return;
    }
    send_ready(*c);
    if (!st.ended && !st.filling && st.filled - st.sent < messages_ahead) {
        st.filling = true;
        g.unlock();
        workers_.post([this, c] { fill_next(c, false); });
        return;
    }
    if (st.ended && !st.filling && !c->writing_ && st.sent == st.filled) {
        g.unlock();
        c->finish(Status::OK);
    }
}

void node_service::watch_streams() {
    auto tick = std::min<steady::duration>(stream_timeout_ / 4, std::chrono::seconds(1));
    timers_.at(steady::now() + tick, [this] {
        {
            std::lock_guard<std::mutex> g(stream_lock_);
            if (stopping_) return;
            auto now = steady::now();
            for (auto& [c, last] : open_streams_)
                if (now - last > stream_timeout_) c->context()->TryCancel();
        }
        watch_streams();
    });
}

const method_entry* find_method(const std::string& path) {
    using S = node_service;
    static const method_entry table[] = {
        {"Open", max_small_request, &S::run_unary<pb::OpenRequest, pb::OpenReply, &S::Open, slow<pb::OpenRequest>>},
        {"Close", max_small_request, &S::run_unary<pb::SessionRequest, pb::Result, &S::Close, quick<pb::SessionRequest>>},
        {"Hold", max_small_request, &S::Hold},
        {"ReadCurrent", max_values_request, &S::run_unary<pb::ReadCurrentRequest, pb::ReadCurrentReply, &S::ReadCurrent, long_values>},
        {"WriteValue", max_small_request, &S::run_unary<pb::WriteValueRequest, pb::Result, &S::WriteValue, quick<pb::WriteValueRequest>>},
        {"GetState", max_small_request, &S::run_unary<pb::SessionRequest, pb::StateReply, &S::GetState, quick<pb::SessionRequest>>},
        {"GetArchive", max_small_request, &S::run_unary<pb::SessionRequest, pb::CountReply, &S::GetArchive, quick<pb::SessionRequest>>},
        {"GetServerCount", max_small_request, &S::run_unary<pb::SessionRequest, pb::CountReply, &S::GetServerCount, quick<pb::SessionRequest>>},
        {"GetServerInfo", max_small_request, &S::run_unary<pb::ServerInfoRequest, pb::ServerInfoReply, &S::GetServerInfo, quick<pb::ServerInfoRequest>>},
        {"GetServerName", max_small_request, &S::run_unary<pb::ServerInfoRequest, pb::ServerInfoReply, &S::GetServerName, quick<pb::ServerInfoRequest>>},
        {"GetChannelCount", max_small_request, &S::run_unary<pb::ChannelCountRequest, pb::CountReply, &S::GetChannelCount, quick<pb::ChannelCountRequest>>},
        {"GetChannelInfos", max_small_request, &S::run_unary<pb::ChannelCountRequest, pb::ChannelInfosReply, &S::GetChannelInfos, slow<pb::ChannelCountRequest>>},
        {"GetChannelInfo", max_small_request, &S::run_unary<pb::ChannelInfoRequest, pb::ChannelInfoReply, &S::GetChannelInfo, quick<pb::ChannelInfoRequest>>},
        {"GetTimeRange", max_small_request, &S::run_unary<pb::SessionRequest, pb::TimeRangeReply, &S::GetTimeRange, quick<pb::SessionRequest>>},
        {"GetChannelList", max_small_request, &S::run_unary<pb::ChannelListRequest, pb::ChannelListReply, &S::GetChannelList, quick<pb::ChannelListRequest>>},
        {"ReadRecords", max_archive_request, &S::ReadRecords},
        {"ReadValuesAt", max_archive_request, &S::run_unary<pb::ValuesAtRequest, pb::ValuesAtReply, &S::ReadValuesAt, long_values_at>},
        {"ConnectEvents", max_small_request, &S::run_unary<pb::EventManagerRequest, pb::ConnectReply, &S::ConnectEvents, quick<pb::EventManagerRequest>>},
        {"DisconnectEvents", max_small_request, &S::run_unary<pb::SessionRequest, pb::Result, &S::DisconnectEvents, quick<pb::SessionRequest>>},
        {"GetEventLog", max_small_request, &S::run_unary<pb::SessionRequest, pb::EventLogReply, &S::GetEventLog, quick<pb::SessionRequest>>},
        {"EventLog", max_small_request, &S::run_events},
    };
    static const std::string prefix = "/pagewell.knv.KnvNode/";
    if (path.compare(0, prefix.size(), prefix) != 0) return nullptr;
    for (auto& m : table)
        if (path.compare(prefix.size(), std::string::npos, m.name) == 0) return &m;
    return nullptr;
}

std::atomic<int> g_delayed_refusals{0};

void call::event(op what, bool ok) {
    switch (what) {
    case op_new:
        if (!ok) {   // the server stops: this call never came
            service_.call_gone();
            self_.reset();
            return;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            pending_ = 1;   // the end of the call
        }
        start();
        return;
    case op_read: read_done(ok); break;
    case op_write: write_done(ok); break;
    case op_finish: break;
    case op_done:
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        if (ctx_.IsCancelled()) cancelled();
        break;
    default: return;
    }
    bool gone = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Done when the transport is, and every operation started came back.
        gone = --pending_ == 0 && done_ && finished_;
    }
    if (!gone) return;
    if (stream_) service_.stream_ended(this);
    call_ptr keep = std::move(self_);   // the last reference may go with this
    service_.call_gone();
}

void call::start() {
    method_ = find_method(ctx_.method());
    if (!method_) {
        finish(Status(StatusCode::UNIMPLEMENTED, "no such method"));
        return;
    }
    steady::duration delay;
    if (!service_.token_ok(&ctx_, delay)) {
        const Status refused(StatusCode::UNAUTHENTICATED, "token refused");
        {
            std::lock_guard<std::mutex> g(lock_);
            stage_ = stage::refused;
        }
        if (delay <= steady::duration::zero() || g_delayed_refusals.fetch_add(1) >= max_delayed_refusals) {
            if (delay > steady::duration::zero()) --g_delayed_refusals;
            finish(refused);
            return;
        }
        service_.timers().at(steady::now() + delay, [self = self_, refused] {
            --g_delayed_refusals;
            self->finish(refused);
        });
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    ++pending_;
    io_.Read(&in_, &tags_[op_read]);
}

void call::read_done(bool ok) {
    if (!ok) {
        finish(Status(StatusCode::CANCELLED, "no request"));
        return;
    }
    if (in_.Length() > method_->max_request) {
        finish(Status(StatusCode::RESOURCE_EXHAUSTED, "the request is larger than any of its kind"));
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        stage_ = stage::working;
    }
    (service_.*(method_->run))(self_);
}

void call::write_done(bool ok) {
    bool streaming = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        writing_ = false;
        if (deferred_) {
            ++pending_;
            io_.Finish(*deferred_, &tags_[op_finish]);
            deferred_.reset();
            return;
        }
        streaming = stream_ && stage_ == stage::streaming;
    }
    if (streaming) service_.stream_written(self_, ok);
}

void call::cancelled() {
    stage s;
    std::uint64_t held = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        cancelled_ = true;
        s = stage_;
        held = held_session_;
        if (stream_) stream_->stop = true;
    }
    switch (s) {
    case stage::refused: finish(Status(StatusCode::CANCELLED, "cancelled")); break;
    case stage::waiting: service_.call_cancelled(this); break;
    case stage::holding:
        service_.hold_ended(held);
        finish(Status(StatusCode::CANCELLED, "the session ended"));
        break;
    default: break;   // a read, a handler or a write in progress ends it
    }
}

// Takes every call of the protocol, before its message is read, on the
// threads that wait on one completion queue and do each call's quick work as
// its operations come back; what may take long goes to the work pool.
class call_server {
public:
    call_server(node_service& service, grpc::ServerBuilder& builder, unsigned threads) : service_(service), threads_(threads) {
        builder.RegisterAsyncGenericService(&generic_);
        cq_ = builder.AddCompletionQueue();
    }
    ~call_server() { stop(); }

    // Once the server is started.
    void run() {
        for (int i = 0; i < calls_requested; ++i) request_call();
        for (unsigned i = 0; i < threads_; ++i) pollers_.emplace_back([this] { poll(); });
    }
    // Once the server is shut down: when its calls are gone (no operation
    // may start on a queue that is shut down), the queue goes.
    void stop() {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (closed_) return;
            closed_ = true;
        }
        service_.wait_calls_gone();
        cq_->Shutdown();
        for (auto& t : pollers_) t.join();
        if (pollers_.empty()) {   // never run: what the queue holds goes unread
            void* t;
            bool ok;
            while (cq_->Next(&t, &ok)) {
            }
        }
        pollers_.clear();
    }

private:
    // Calls asked for ahead, so that a new call finds one at once.
    static constexpr int calls_requested = 32;

    void request_call() {
        auto c = std::make_shared<call>(service_);
        c->ctx_.AsyncNotifyWhenDone(&c->tags_[call::op_done]);
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return;
        c->self_ = c;
        service_.call_began();
        generic_.RequestCall(&c->ctx_, &c->io_, cq_.get(), cq_.get(), &c->tags_[call::op_new]);
    }
    void poll() {
        void* t;
        bool ok;
        while (cq_->Next(&t, &ok)) {
            auto* tag = static_cast<call::tag*>(t);
            if (tag->what == call::op_new && ok) request_call();
            tag->c->event(tag->what, ok);
        }
    }

    node_service& service_;
    unsigned threads_;
    grpc::AsyncGenericService generic_;
    std::unique_ptr<grpc::ServerCompletionQueue> cq_;
    std::mutex lock_;
    bool closed_ = false;
    std::vector<std::thread> pollers_;
};

// The last reason OpenSSL gave, for a message.
std::string ssl_reason() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e) return "not in PEM form";
    const char* r = ERR_reason_error_string(e);
    return r ? r : "not in PEM form";
}

// The certificate and key as the TLS listener will take them: false with
// the file and the reason.
bool check_tls_pair(const std::string& cert_file, const std::string& cert, const std::string& key_file, const std::string& key,
                    std::string& error) {
    ERR_clear_error();
    BIO* b = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    if (b) BIO_free(b);
    if (!x) {
        error = cert_file + ": no certificate: " + ssl_reason();
        return false;
    }
    b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    if (b) BIO_free(b);
    bool ok = false;
    if (!k) {
        error = key_file + ": no private key: " + ssl_reason();
    } else if (X509_check_private_key(x, k) != 1) {
        ERR_clear_error();
        error = key_file + ": the key does not belong to the certificate " + cert_file;
    } else {
        ok = true;
    }
    if (k) EVP_PKEY_free(k);
    X509_free(x);
    return ok;
}

bool read_plain_file(const std::string& path, std::string& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    char buf[4096];
    std::size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) error = path + ": read error";
    return ok;
}

}  // namespace

struct knv_daemon::impl {
    knv_daemon_options options;
    std::unique_ptr<node_service> service;
    std::unique_ptr<call_server> calls;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

knv_daemon::knv_daemon(knv_daemon_options options) : impl_(std::make_unique<impl>()) { impl_->options = std::move(options); }

knv_daemon::~knv_daemon() { stop(); }

bool knv_daemon::start(std::string& error) {
    impl_->service = std::make_unique<node_service>(impl_->options);
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (!impl_->options.tls_cert.empty()) {
        grpc::SslServerCredentialsOptions ssl;
        ssl.pem_key_cert_pairs.push_back({impl_->options.tls_key, impl_->options.tls_cert});
        creds = grpc::SslServerCredentials(ssl);
    } else {
        creds = grpc::InsecureServerCredentials();
    }
    knv_no_lock_order_graph();
    grpc::ServerBuilder builder;
    builder.AddListeningPort(impl_->options.listen, creds, &impl_->port);
    impl_->calls = std::make_unique<call_server>(*impl_->service, builder, transport_threads);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 1 << 20);
    // What a client may send before its call is read: a small window per
    // call that does not grow by itself, and a bounded number of calls per
    // connection. A call is read only once its token was accepted.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 128);
    grpc::ResourceQuota quota("knv-node");
    quota.Resize(std::size_t(256) << 20);
    builder.SetResourceQuota(quota);
    builder.SetMaxReceiveMessageSize(static_cast<int>(std::max({max_small_request, max_values_request, max_archive_request})));
    builder.SetMaxSendMessageSize(64 << 20);
    impl_->server = builder.BuildAndStart();
    if (impl_->server && impl_->port != 0) {
        impl_->calls->run();
    } else {
        impl_->server.reset();
        impl_->calls.reset();
        error = "cannot listen on " + impl_->options.listen + " (the address is taken or not of this host)";
        return false;
    }
    return true;
}

int knv_daemon::port() const { return impl_->port; }

void knv_daemon::stop() {
    if (impl_->server) {
        if (impl_->service) impl_->service->stop_watching();
        impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        impl_->calls->stop();
        impl_->server->Wait();
        impl_->server.reset();
    }
    if (impl_->service) impl_->service->stop_watching();
    impl_->calls.reset();
    impl_->service.reset();
}

bool knv_daemon_parse_args(const std::vector<std::string>& args, knv_daemon_options& options, std::string& error) {
    std::string project, token_file, cert_file, key_file;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--project") { if (!value(project)) return false; }
        else if (a == "--node") { if (!value(v)) return false; names.push_back(v); }
        else if (a == "--listen") { if (!value(options.listen)) return false; }
        else if (a == "--token-file") { if (!value(token_file)) return false; }
        else if (a == "--tls-cert") { if (!value(cert_file)) return false; }
        else if (a == "--tls-key") { if (!value(key_file)) return false; }
        else if (a == "--insecure") { options.insecure = true; }
        else {
            error = "unknown argument " + a;
            return false;
        }
    }
    if (project.empty() || options.listen.empty() || token_file.empty()) {
        error = "--project, --listen and --token-file are needed";
        return false;
    }
    if (cert_file.empty() != key_file.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!knv_listen_address_valid(options.listen, error)) return false;
    // The token and every value would cross the network in clear.
    if (cert_file.empty() && !options.insecure && !knv_loopback_address(options.listen)) {
        error = "listening on " + options.listen + " off this host needs --tls-cert and --tls-key (or --insecure)";
        return false;
    }
    if (const char* t = std::getenv("PAGEWELL_KNV_STREAM_TIMEOUT"); t && *t) {
        char* e = nullptr;
        long v = std::strtol(t, &e, 10);
        if (*e || v < 1 || v > 86400) {
            error = "PAGEWELL_KNV_STREAM_TIMEOUT is not a number of seconds";
            return false;
        }
        options.stream_timeout_seconds = static_cast<int>(v);
    }
    if (!knv_read_token_file(token_file, options.token, error)) return false;
    if (!cert_file.empty()) {
        if (!read_plain_file(cert_file, options.tls_cert, error)) return false;
        if (!read_private_file(key_file, options.tls_key, error)) return false;
        if (!check_tls_pair(cert_file, options.tls_cert, key_file, options.tls_key, error)) return false;
    }
    qv_project_model model;
    if (!qv_parse_project(project, model, error)) {
        error = project + ": " + error;
        return false;
    }
    options.nodes.clear();
    if (names.empty()) {
        // As in process: the one node whose data folder the setting names.
        const char* folder = std::getenv("PAGEWELL_KNV_NODE");
        if (!folder || !*folder) {
            error = "no --node given and PAGEWELL_KNV_NODE is not set";
            return false;
        }
        knv_served_node n;
        n.folder = folder;
        std::string f = folder;
        while (f.size() > 1 && f.back() == '/') f.pop_back();
        n.name = f.substr(f.find_last_of('/') + 1);
        for (auto& d : model.nodes)
            if (d.defined && ascii_equal_nocase(d.name, n.name)) n.host = d.host;
        options.nodes.push_back(n);
    }
    for (auto& name : names) {
        const qv_node_def* def = nullptr;
        for (auto& d : model.nodes)
            if (d.defined && ascii_equal_nocase(d.name, name)) def = &d;
        if (!def) {
            error = project + ": no node " + name;
            return false;
        }
        options.nodes.push_back(knv_served_node{def->name, def->host, def->data_folder});
    }
    for (auto& n : options.nodes) {
        std::string e;
        if (!qv_node_data::open(n.folder, e)) {
            error = "node " + n.name + ": " + e;
            return false;
        }
    }
    return true;
}

bool knv_loopback_address(const std::string& listen) {
    if (listen.rfind("unix:", 0) == 0) return true;
    std::size_t colon = listen.rfind(':');
    std::string host = listen.substr(0, colon == std::string::npos ? listen.size() : colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "::1" || ascii_equal_nocase(host, "localhost")) return true;
    // 127.0.0.0/8 written as four numbers.
    unsigned a, b, c, d;
    char end;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a == 127 && b < 256 && c < 256 && d < 256;
}
