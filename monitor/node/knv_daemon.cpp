#include "monitor/node/knv_daemon.h"

#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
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
using grpc::ServerContext;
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
constexpr int max_streams = 32;
constexpr auto stream_slot_wait = std::chrono::seconds(2);
// Records of one message of a stream, and messages read ahead.
constexpr std::size_t message_records = 32 * 1024;
constexpr std::size_t messages_ahead = 2;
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
    int streams = 0;   // under the service's stream lock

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

// Texts of the runtime are compared as the project reader compares names.
bool same_host(const std::string& a, const std::string& b) { return ascii_equal_nocase(a, b); }

class node_service final : public pb::KnvNode::Service {
public:
    explicit node_service(const knv_daemon_options& o) : options_(o) {
        stream_timeout_ = std::chrono::seconds(o.stream_timeout_seconds > 0 ? o.stream_timeout_seconds : 60);
        watchdog_ = std::thread([this] { watch_streams(); });
    }
    ~node_service() override {
        {
            std::lock_guard<std::mutex> g(stream_lock_);
            stopping_ = true;
        }
        stream_freed_.notify_all();
        watchdog_.join();
    }

    // ------------------------------------------------------------ sessions

    Status Open(ServerContext* ctx, const pb::OpenRequest* req, pb::OpenReply* reply) override {
        if (Status st = check_token(ctx); !st.ok()) return st;
        const knv_served_node* node = nullptr;
        for (auto& n : options_.nodes)
            if (!n.host.empty() && same_host(n.host, req->host())) node = &n;
        if (!node && options_.nodes.size() == 1) node = &options_.nodes[0];
        if (!node) {
            reply->set_hr(CO_E_SERVER_EXEC_FAILURE);
            return Status::OK;
        }
        std::vector<std::shared_ptr<session>> gone;   // released outside the map's lock
        if (!room_for_session(gone)) return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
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
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Live sessions are never dropped for a new one.
            if (sessions_.size() >= max_sessions) return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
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
        return Status::OK;
    }

    Status Close(ServerContext* ctx, const pb::SessionRequest* req, pb::Result* reply) override {
        if (Status st = check_token(ctx); !st.ok()) return st;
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

    Status ReadCurrent(ServerContext* ctx, const pb::ReadCurrentRequest* req, pb::ReadCurrentReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            int n = req->requests_size();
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

    Status WriteValue(ServerContext* ctx, const pb::WriteValueRequest* req, pb::Result* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            WORD channel = 0;
            BYTE attribute = 0;
            if (!fits(req->channel(), channel) || !fits(req->attribute(), attribute)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            reply->set_hr(s->knv->WriteValue(req->a(), channel, attribute, req->value()));
        });
    }

    Status GetState(ServerContext* ctx, const pb::SessionRequest* req, pb::StateReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            WORD state = 0;
            reply->set_hr(s->knv->GetState(&state));
            reply->set_state(state);
        });
    }

    Status GetArchive(ServerContext* ctx, const pb::SessionRequest* req, pb::CountReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            com_ptr<IUnknown> unk;
            com_take_error_text();
            HRESULT hr = s->knv->GetArchive(unk.put());
            // Why the node serves without its archive goes back with the answer.
            if (FAILED(hr)) reply->set_error(com_take_error_text());
            s->archive.reset();
            if (unk) unk.query(s->archive);
            reply->set_hr(hr);
            reply->set_count(s->archive ? 1 : 0);
        });
    }

    // ------------------------------------------------------------ channel browser

    Status GetServerCount(ServerContext* ctx, const pb::SessionRequest* req, pb::CountReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            int count = 0;
            reply->set_hr(s->browser ? s->browser->GetServerCount(&count) : E_NOINTERFACE);
            reply->set_count(count);
        });
    }

    Status GetServerInfo(ServerContext* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply) override {
        return server_info(ctx, req, reply, false);
    }
    Status GetServerName(ServerContext* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply) override {
        return server_info(ctx, req, reply, true);
    }

    Status GetChannelCount(ServerContext* ctx, const pb::ChannelCountRequest* req, pb::CountReply* reply) override {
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

    Status GetChannelInfos(ServerContext* ctx, const pb::ChannelCountRequest* req, pb::ChannelInfosReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->browser) {
                reply->set_hr(E_NOINTERFACE);
                return;
            }
            int count = req->count();
            WORD server = 0;
            if (count < 0 || count > 65536 || !fits(req->server(), server)) {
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

    Status GetChannelInfo(ServerContext* ctx, const pb::ChannelInfoRequest* req, pb::ChannelInfoReply* reply) override {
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

    Status GetTimeRange(ServerContext* ctx, const pb::SessionRequest* req, pb::TimeRangeReply* reply) override {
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

    Status GetChannelList(ServerContext* ctx, const pb::ChannelListRequest* req, pb::ChannelListReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->archive) {
                reply->set_hr(E_UNEXPECTED);
                return;
            }
            int max = req->max();
            if (max > 65536) max = 65536;   // there are no more channel numbers
            WORD start = 0;
            if (!fits(req->start(), start)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            std::vector<WORD> channels(static_cast<std::size_t>(max > 0 ? max : 0));
            int count = 0, status = 0;
            HRESULT hr = s->archive->GetChannelList(start, max, &count, channels.data(), &status);
            reply->set_hr(hr);
            reply->set_status(status);
            if (SUCCEEDED(hr))
                for (int i = 0; i < count && i < max; ++i) reply->add_channels(channels[i]);
        });
    }

    // Pages follow one another as fast as the client takes them: the stream
    // reads ahead while the client works on the pages before. The first
    // message holds one page, so a short read is answered at once; later
    // ones hold more, which saves the cost of a message a page. A session and
    // the daemon have a few streams open at most, and a stream whose client
    // stops taking its messages is ended (watch_streams).
    Status ReadRecords(ServerContext* ctx, const pb::ReadRecordsRequest* req, grpc::ServerWriter<pb::RecordPages>* writer) override {
        std::shared_ptr<session> s;
        if (Status st = enter(ctx, req->session(), s); !st.ok()) return st;
        // The handler's thread serves other calls after this one.
        struct deadline_reset {
            ~deadline_reset() { qv_set_call_deadline(steady::time_point::max()); }
        } reset_deadline;
        auto failed = [&](HRESULT hr) {
            pb::RecordPages pages;
            pages.add_pages()->set_hr(hr);
            writer->Write(pages);
            return Status::OK;
        };
        std::vector<std::uint16_t> channel_numbers;
        std::vector<std::uint8_t> attr_numbers;
        knv_arc_key start, end;
        if (!knv_channels_from_message(req->channels(), channel_numbers) || !knv_attrs_from_message(req->attributes(), attr_numbers) ||
            !knv_from_message(req->start(), start) || !knv_from_message(req->end(), end) ||
            req->channels_size() > knv_max_request_channels)
            return failed(E_INVALIDARG);
        knv_arc_channel_list channels{static_cast<std::int32_t>(channel_numbers.size()), channel_numbers.data()};
        knv_arc_attr_list attrs{static_cast<std::int32_t>(attr_numbers.size()), attr_numbers.data(), req->attributes().limit(),
                                req->attributes().reserved()};
        const int max = req->max();
        if (max > knv_max_page) return failed(E_OUTOFMEMORY);
        stream_slot slot(*this, *s, ctx);
        if (!slot.taken) return Status(StatusCode::RESOURCE_EXHAUSTED, "too many archive streams");
        std::vector<knv_arc_record> buf(static_cast<std::size_t>(max > 0 ? max : 1));
        // Messages are filled on a thread of their own while the one before
        // is written; a message holds one page at first, then more, up to a
        // number of records.
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::unique_ptr<pb::RecordPages>> ready;
        bool filled_all = false, stop = false;
        bool more = true;
        std::size_t pages_per_message = 1;
        auto fill = [&] {
            auto pages = std::make_unique<pb::RecordPages>();
            std::size_t records = 0;
            // Each message's reads have a call's time, and no more than the stream's.
            qv_set_call_deadline(call_deadline(ctx));
            while (more && static_cast<std::size_t>(pages->pages_size()) < pages_per_message && records < message_records) {
                int n = 0, status = 0;
                HRESULT hr;
                {
                    std::lock_guard<std::mutex> g(s->lock);
                    hr = s->archive ? s->archive->ReadRecords(&start, &end, req->a(), req->has_channels() ? &channels : nullptr,
                                                              req->has_attributes() ? &attrs : nullptr, max, &n, buf.data(), &status)
                                    : E_UNEXPECTED;
                }
                if (n < 0 || n > max || FAILED(hr)) n = 0;
                pb::RecordPage* page = pages->add_pages();
                page->set_hr(hr);
                page->set_status(status);
                knv_page_put(buf.data(), n, *page);
                records += static_cast<std::size_t>(n);
                more = SUCCEEDED(hr) && status == 0 && n == max && max > 0 && knv_key_successor(buf[n - 1], start);
            }
            pages_per_message = std::min<std::size_t>(pages_per_message * 8, 128);
            return pages;
        };
        // The first page goes out from here: a short read needs no thread.
        if (!writer->Write(*fill()) || !more) return Status::OK;
        slot.progress();
        std::thread filler([&] {
            while (more) {
                auto pages = fill();
                std::unique_lock<std::mutex> g(lock);
                wake.wait(g, [&] { return ready.size() < messages_ahead || stop; });
                if (stop) break;
                ready.push_back(std::move(pages));
                wake.notify_all();
            }
            std::lock_guard<std::mutex> g(lock);
            filled_all = true;
            wake.notify_all();
        });
        for (;;) {
            std::unique_ptr<pb::RecordPages> pages;
            {
                std::unique_lock<std::mutex> g(lock);
                wake.wait(g, [&] { return !ready.empty() || filled_all; });
                if (ready.empty()) break;
                pages = std::move(ready.front());
                ready.pop_front();
                wake.notify_all();
            }
            if (!writer->Write(*pages) || ctx->IsCancelled()) break;
            slot.progress();
        }
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        wake.notify_all();
        filler.join();
        return Status::OK;
    }

    Status ReadValuesAt(ServerContext* ctx, const pb::ValuesAtRequest* req, pb::ValuesAtReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->archive) {
                reply->set_hr(E_UNEXPECTED);
                return;
            }
            int count = req->channels_size();
            std::vector<WORD> channels;
            std::vector<std::uint8_t> attr_numbers;
            knv_time t{}, x{};
            if (count > knv_max_request_channels || !knv_channels_from_message(req->channels(), channels) ||
                !knv_attrs_from_message(req->attributes(), attr_numbers) || !knv_from_message(req->t(), t) ||
                !knv_from_message(req->x(), x)) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            knv_arc_attr_list attrs{static_cast<std::int32_t>(attr_numbers.size()), attr_numbers.data(), req->attributes().limit(),
                                    req->attributes().reserved()};
            std::vector<knv_arc_record> records(static_cast<std::size_t>(count));
            int status = 0;
            qv_set_call_deadline(call_deadline(ctx));
            HRESULT hr = s->archive->ReadValuesAt(t, x, count, channels.data(), req->a(), req->has_attributes() ? &attrs : nullptr,
                                                  records.data(), &status);
            qv_set_call_deadline(steady::time_point::max());
            reply->set_hr(hr);
            reply->set_status(status);
            if (SUCCEEDED(hr))
                for (auto& r : records) knv_to_message(r, *reply->add_records());
        });
    }

    // ------------------------------------------------------------ event manager and log

    Status ConnectEvents(ServerContext* ctx, const pb::EventManagerRequest* req, pb::Result* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            GUID client{};
            if (req->client().size() == 16) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(req->client().data());
                client.Data1 = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
                client.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
                client.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
                std::memcpy(client.Data4, b + 8, 8);
            }
            reply->set_hr(s->events ? s->events->Connect(&client) : E_NOINTERFACE);
        });
    }

    Status DisconnectEvents(ServerContext* ctx, const pb::SessionRequest* req, pb::Result* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            reply->set_hr(s->events ? s->events->Disconnect() : E_NOINTERFACE);
        });
    }

    Status GetEventLog(ServerContext* ctx, const pb::SessionRequest* req, pb::EventLogReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            if (!s->events) {
                reply->set_hr(E_NOINTERFACE);
                return;
            }
            com_ptr<IUnknown> unk;
            HRESULT hr = s->events->GetEventLog(unk.put());
            reply->set_hr(hr);
            if (FAILED(hr) || !unk) return;
            if (s->logs.size() >= max_logs) {
                reply->set_hr(E_OUTOFMEMORY);
                return;
            }
            log_entry e;
            if (FAILED(unk.query(e.log))) {
                reply->set_hr(E_NOINTERFACE);
                return;
            }
            // The daemon's own sink takes the answers; the client has its own.
            com_ptr<IConnectionPointContainer> container;
            if (SUCCEEDED(unk.query(container)) && SUCCEEDED(container->FindConnectionPoint(IID_IqvEventClient, e.point.put()))) {
                e.sink = new event_sink;
                if (FAILED(e.point->Advise(e.sink->unknown(), &e.cookie))) e.cookie = 0;
            }
            std::uint64_t id = s->next_log++;
            s->logs[id] = e;
            reply->set_log(id);
        });
    }

    Status EventLog(ServerContext* ctx, const pb::EventLogRequest* req, pb::EventLogReply2* reply) override {
        std::shared_ptr<session> s;
        if (Status st = enter(ctx, req->session(), s); !st.ok()) return st;
        std::lock_guard<std::mutex> g(s->lock);
        auto it = s->logs.find(req->log());
        if (it == s->logs.end()) return Status(StatusCode::NOT_FOUND, "no such event log");
        log_entry& e = it->second;
        HRESULT hr = E_INVALIDARG;
        using Op = pb::EventLogRequest;
        switch (req->op()) {
        case Op::OPEN: hr = e.log->Open(req->arg()); break;
        case Op::SET_FILTER: {
            knv_event_filter f{};
            if (req->has_filter() && !knv_from_message(req->filter(), f)) break;
            hr = e.log->SetFilter(req->arg(), req->arg2(), req->has_filter() ? &f : nullptr);
            break;
        }
        case Op::CLEAR_FILTER: hr = e.log->ClearFilter(); break;
        case Op::SEEK_BOOKMARK: {
            DWORD id = 0;
            if (fits(req->value(), id)) hr = e.log->SeekBookmark(id);
            break;
        }
        case Op::SEEK_FIRST: hr = e.log->SeekFirst(); break;
        case Op::SEEK_LAST: hr = e.log->SeekLast(); break;
        case Op::SEEK_POSITION: hr = e.log->SeekPosition(req->arg(), req->arg2()); break;
        case Op::SEEK_TIME: {
            std::uint64_t v = req->value();
            hr = e.log->SeekTime(FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)});
            break;
        }
        case Op::REQUEST_RECORDS: {
            if (e.sink) e.sink->reset();
            EnsureMessageQueue();
            hr = e.log->RequestRecords(req->arg());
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

private:
    Status server_info(ServerContext* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply, bool name_only) {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            knv_server_info info{};
            HRESULT hr = !knv_from_message(req->info(), info) ? E_INVALIDARG
                         : !s->browser                        ? E_NOINTERFACE
                         : name_only ? s->browser->GetServerName(&info)
                                     : s->browser->GetServerInfo(req->index(), &info);
            reply->set_hr(hr);
            knv_to_message(info, *reply->mutable_info());
        });
    }

    template <class T>
    static bool fits(std::uint64_t v, T& out) {
        if (v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
        return true;
    }

    // The call's deadline on this host's clock, at most longest_call away.
    static steady::time_point call_deadline(ServerContext* ctx) {
        auto left = ctx->deadline() - std::chrono::system_clock::now();
        auto now = steady::now();
        if (left > longest_call) return now + longest_call;
        return now + std::chrono::duration_cast<steady::duration>(left);
    }

    // A refused call: the peer waits the longer the more it was refused
    // lately, and its refusals are logged once a minute with their count.
    Status check_token(ServerContext* ctx) {
        const auto& md = ctx->client_metadata();
        auto it = md.find(knv_token_key);
        if (it != md.end() && knv_token_equal(std::string(it->second.data(), it->second.size()), options_.token)) return Status::OK;
        const bool without = it == md.end();
        std::string peer = ctx->peer();
        std::string address = peer.substr(0, peer.rfind(':'));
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
            auto delay = std::chrono::milliseconds(25) * (1 << std::min(recent - 2, 7));
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(2)));
        }
        return Status(StatusCode::UNAUTHENTICATED, "token refused");
    }

    // Makes room for one more session: idle ones go; false when the daemon
    // is full of live ones.
    bool room_for_session(std::vector<std::shared_ptr<session>>& gone) {
        std::lock_guard<std::mutex> g(lock_);
        auto now = steady::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (now - it->second->used > idle_limit) {
                gone.push_back(it->second);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        return sessions_.size() < max_sessions;
    }

    // One open archive stream, counted for its session and the daemon.
    struct stream_slot {
        stream_slot(node_service& service, session& s, ServerContext* ctx) : service_(service), session_(s), ctx_(ctx) {
            std::unique_lock<std::mutex> g(service_.stream_lock_);
            taken = service_.stream_freed_.wait_for(g, stream_slot_wait, [&] {
                return service_.stopping_ || (session_.streams < max_session_streams && service_.streams_ < max_streams);
            }) && !service_.stopping_;
            if (!taken) return;
            ++session_.streams;
            ++service_.streams_;
            service_.open_streams_[ctx_] = steady::now();
        }
        ~stream_slot() {
            if (!taken) return;
            {
                std::lock_guard<std::mutex> g(service_.stream_lock_);
                --session_.streams;
                --service_.streams_;
                service_.open_streams_.erase(ctx_);
            }
            service_.stream_freed_.notify_all();
        }
        // The client took a message.
        void progress() {
            std::lock_guard<std::mutex> g(service_.stream_lock_);
            service_.open_streams_[ctx_] = steady::now();
        }
        stream_slot(const stream_slot&) = delete;
        stream_slot& operator=(const stream_slot&) = delete;

        bool taken = false;

    private:
        node_service& service_;
        session& session_;
        ServerContext* ctx_;
    };

    // Ends the streams whose clients took no message within the time-out.
    void watch_streams() {
        std::unique_lock<std::mutex> g(stream_lock_);
        auto tick = std::min<steady::duration>(stream_timeout_ / 4, std::chrono::seconds(1));
        while (!stopping_) {
            stream_freed_.wait_for(g, tick);
            auto now = steady::now();
            for (auto& [ctx, last] : open_streams_)
                if (now - last > stream_timeout_) ctx->TryCancel();
        }
    }

    // Runs body on the request's session, under the session's lock; a refused
    // token or an unknown session ends the call instead.
    template <class Request, class Body>
    Status in_session(ServerContext* ctx, const Request* req, Body&& body) {
        std::shared_ptr<session> s;
        if (Status st = enter(ctx, req->session(), s); !st.ok()) return st;
        std::lock_guard<std::mutex> g(s->lock);
        body(s);
        return Status::OK;
    }

    Status enter(ServerContext* ctx, std::uint64_t id, std::shared_ptr<session>& out) {
        if (Status st = check_token(ctx); !st.ok()) return st;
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

    std::mutex stream_lock_;
    std::condition_variable stream_freed_;
    int streams_ = 0;
    std::map<ServerContext*, steady::time_point> open_streams_;   // and when each last moved
    bool stopping_ = false;
    steady::duration stream_timeout_;
    std::thread watchdog_;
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
    grpc::ServerBuilder builder;
    builder.AddListeningPort(impl_->options.listen, creds, &impl_->port);
    builder.RegisterService(impl_->service.get());
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 1 << 20);
    // Requests are small, and one is read before its token is looked at.
    builder.SetMaxReceiveMessageSize(4 << 20);
    builder.SetMaxSendMessageSize(64 << 20);
    impl_->server = builder.BuildAndStart();
    if (!impl_->server || impl_->port == 0) {
        impl_->server.reset();
        error = "cannot listen on " + impl_->options.listen + " (the address is taken or not of this host)";
        return false;
    }
    return true;
}

int knv_daemon::port() const { return impl_->port; }

void knv_daemon::stop() {
    if (impl_->server) {
        impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        impl_->server->Wait();
        impl_->server.reset();
    }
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
