#include "monitor/node/knv_daemon.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/ascii.h"
#include "monitor/api/qv_interfaces.h"
#include "monitor/monitor.h"
#include "monitor/node/knv_node.grpc.pb.h"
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
// The largest page one archive read may ask for: it must fit one reply (64 MiB).
constexpr int max_page = 1 << 21;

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
    explicit node_service(const knv_daemon_options& o) : options_(o), rng_(std::random_device{}()) {}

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
        auto s = std::make_shared<session>();
        s->node = node->name;
        HRESULT hr = qv_create_node_service(node->folder, IID_IqvKNV, s->knv.put_void());
        if (FAILED(hr) || !s->knv) {
            reply->set_hr(FAILED(hr) ? hr : CO_E_SERVER_EXEC_FAILURE);
            return Status::OK;
        }
        s->knv.query(s->browser);
        s->knv.query(s->events);
        s->used = std::chrono::steady_clock::now();
        std::uint64_t id;
        std::vector<std::shared_ptr<session>> gone;   // released outside the map's lock
        {
            std::lock_guard<std::mutex> g(lock_);
            auto now = std::chrono::steady_clock::now();
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                if (now - it->second->used > idle_limit) {
                    gone.push_back(it->second);
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
            while (sessions_.size() >= max_sessions) {
                auto oldest = sessions_.begin();
                for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
                    if (it->second->used < oldest->second->used) oldest = it;
                gone.push_back(oldest->second);
                sessions_.erase(oldest);
            }
            do id = rng_(); while (id == 0 || sessions_.count(id));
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
                const auto& r = req->requests(i);
                requests[i].channel = static_cast<std::uint16_t>(r.channel());
                requests[i].attribute = static_cast<std::uint8_t>(r.attribute());
                requests[i].node = static_cast<std::uint8_t>(r.node());
                std::uint32_t v = r.value();
                std::memcpy(requests[i].value, &v, 4);
                requests[i].caller = 0;
                status[i] = static_cast<std::uint8_t>(r.status());
                requests[i].status = &status[i];
            }
            DWORD seconds = 0;
            WORD ms = 0;
            HRESULT hr = s->knv->ReadCurrent(n, requests.data(), &seconds, &ms);
            reply->set_hr(hr);
            reply->set_seconds(seconds);
            reply->set_milliseconds(ms);
            for (int i = 0; i < n; ++i) {
                auto* r = reply->add_requests();
                r->set_channel(requests[i].channel);
                r->set_attribute(requests[i].attribute);
                r->set_node(requests[i].node);
                std::uint32_t v;
                std::memcpy(&v, requests[i].value, 4);
                r->set_value(v);
                r->set_status(status[i]);
            }
        });
    }

    Status WriteValue(ServerContext* ctx, const pb::WriteValueRequest* req, pb::Result* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            reply->set_hr(s->knv->WriteValue(req->a(), static_cast<WORD>(req->channel()), static_cast<BYTE>(req->attribute()), req->value()));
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
            HRESULT hr = s->knv->GetArchive(unk.put());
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
            reply->set_hr(s->browser ? s->browser->GetChannelCount(static_cast<WORD>(req->server()), &count) : E_NOINTERFACE);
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
            if (count < 0 || count > 65536) {
                reply->set_hr(E_INVALIDARG);
                return;
            }
            std::vector<knv_channel_info> infos(static_cast<std::size_t>(count));
            HRESULT hr = s->browser->GetChannelInfos(static_cast<WORD>(req->server()), count, infos.data());
            reply->set_hr(hr);
            if (SUCCEEDED(hr))
                for (auto& i : infos) knv_to_message(i, *reply->add_infos());
        });
    }

    Status GetChannelInfo(ServerContext* ctx, const pb::ChannelInfoRequest* req, pb::ChannelInfoReply* reply) override {
        return in_session(ctx, req, [&](const std::shared_ptr<session>& s) {
            knv_channel_info info;
            knv_from_message(req->info(), info);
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
            std::vector<WORD> channels(static_cast<std::size_t>(max > 0 ? max : 0));
            int count = 0, status = 0;
            HRESULT hr = s->archive->GetChannelList(static_cast<WORD>(req->start()), max, &count, channels.data(), &status);
            reply->set_hr(hr);
            reply->set_status(status);
            if (SUCCEEDED(hr))
                for (int i = 0; i < count && i < max; ++i) reply->add_channels(channels[i]);
        });
    }

    // Pages follow one another as fast as the client takes them: the stream
    // reads ahead while the client works on the pages before. The first
    // message holds one page, so a short read is answered at once; later
    // ones hold more, which saves the cost of a message a page.
    Status ReadRecords(ServerContext* ctx, const pb::ReadRecordsRequest* req, grpc::ServerWriter<pb::RecordPages>* writer) override {
        std::shared_ptr<session> s;
        if (Status st = enter(ctx, req->session(), s); !st.ok()) return st;
        std::vector<std::uint16_t> channel_numbers;
        for (auto c : req->channels()) channel_numbers.push_back(static_cast<std::uint16_t>(c));
        std::vector<std::uint8_t> attr_numbers;
        for (auto a : req->attributes().attributes()) attr_numbers.push_back(static_cast<std::uint8_t>(a));
        knv_arc_channel_list channels{static_cast<std::int32_t>(channel_numbers.size()), channel_numbers.data()};
        knv_arc_attr_list attrs{static_cast<std::int32_t>(attr_numbers.size()), attr_numbers.data(), req->attributes().limit(),
                                req->attributes().reserved()};
        knv_arc_key start, end;
        knv_from_message(req->start(), start);
        knv_from_message(req->end(), end);
        const int max = req->max();
        if (max > max_page) {
            pb::RecordPages pages;
            pages.add_pages()->set_hr(E_OUTOFMEMORY);
            writer->Write(pages);
            return Status::OK;
        }
        std::vector<knv_arc_record> buf(static_cast<std::size_t>(max > 0 ? max : 1));
        // Messages are filled on a thread of their own while the one before
        // is written; a message holds one page at first, then more, up to a
        // number of records.
        const std::size_t record_budget = 128 * 1024;
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::unique_ptr<pb::RecordPages>> ready;
        bool filled_all = false, stop = false;
        bool more = true;
        std::size_t pages_per_message = 1;
        auto fill = [&] {
            auto pages = std::make_unique<pb::RecordPages>();
            std::size_t records = 0;
            while (more && static_cast<std::size_t>(pages->pages_size()) < pages_per_message && records < record_budget) {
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
        std::thread filler([&] {
            while (more) {
                auto pages = fill();
                std::unique_lock<std::mutex> g(lock);
                wake.wait(g, [&] { return ready.size() < 4 || stop; });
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
            for (auto c : req->channels()) channels.push_back(static_cast<WORD>(c));
            std::vector<std::uint8_t> attr_numbers;
            for (auto a : req->attributes().attributes()) attr_numbers.push_back(static_cast<std::uint8_t>(a));
            knv_arc_attr_list attrs{static_cast<std::int32_t>(attr_numbers.size()), attr_numbers.data(), req->attributes().limit(),
                                    req->attributes().reserved()};
            std::vector<knv_arc_record> records(static_cast<std::size_t>(count));
            int status = 0;
            knv_time t{req->t().seconds(), static_cast<std::uint16_t>(req->t().milliseconds())};
            knv_time x{req->x().seconds(), static_cast<std::uint16_t>(req->x().milliseconds())};
            HRESULT hr = s->archive->ReadValuesAt(t, x, count, channels.data(), req->a(), req->has_attributes() ? &attrs : nullptr,
                                                  records.data(), &status);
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
            if (req->has_filter()) knv_from_message(req->filter(), f);
            hr = e.log->SetFilter(req->arg(), req->arg2(), req->has_filter() ? &f : nullptr);
            break;
        }
        case Op::CLEAR_FILTER: hr = e.log->ClearFilter(); break;
        case Op::SEEK_BOOKMARK: hr = e.log->SeekBookmark(static_cast<DWORD>(req->value())); break;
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
            knv_from_message(req->info(), info);
            HRESULT hr = !s->browser ? E_NOINTERFACE
                         : name_only ? s->browser->GetServerName(&info)
                                     : s->browser->GetServerInfo(req->index(), &info);
            reply->set_hr(hr);
            knv_to_message(info, *reply->mutable_info());
        });
    }

    Status check_token(ServerContext* ctx) {
        const auto& md = ctx->client_metadata();
        auto it = md.find(knv_token_key);
        if (it != md.end() && knv_token_equal(std::string(it->second.data(), it->second.size()), options_.token)) return Status::OK;
        std::fprintf(stderr, "knv-node: refused a client %s: %s\n", it == md.end() ? "without a token" : "with a wrong token",
                     ctx->peer().c_str());
        std::fflush(stderr);
        return Status(StatusCode::UNAUTHENTICATED, "token refused");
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

    const knv_daemon_options& options_;
    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<session>> sessions_;
    std::mt19937_64 rng_;
};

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
        error = "cannot listen on " + impl_->options.listen;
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
    if (!knv_read_token_file(token_file, options.token, error)) return false;
    if (!cert_file.empty()) {
        if (!read_plain_file(cert_file, options.tls_cert, error)) return false;
        if (!read_private_file(key_file, options.tls_key, error)) return false;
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
