#include "monitor/node/knv_client.h"

#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/charset.h"
#include "core/numtext.h"
#include "monitor/api/qv_interfaces.h"
#include "monitor/event_delivery.h"
#include "monitor/node/knv_node.grpc.pb.h"
#include "monitor/node/knv_wire.h"
#include "platform/com/kernel.h"
#include "platform/daemon/private_file.h"

namespace pb = pagewell::knv;

namespace {

constexpr HRESULT RPC_E_DISCONNECTED = hresult_of(0x80010108u);
constexpr HRESULT HR_RPC_CALL_FAILED = HRESULT_FROM_WIN32(1726);   // RPC_S_CALL_FAILED
constexpr int default_call_seconds = 30;
// Inside this file only: the stream gave no page.
constexpr HRESULT E_PENDING = hresult_of(0x8000000Au);

std::mutex g_hook_lock;
std::function<void(const char*)> g_hook;

void run_hook(const char* method) {
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> g(g_hook_lock);
        hook = g_hook;
    }
    if (hook) hook(method);
}

// While gRPC is set up: links that end after it (at the process's exit)
// keep their connections to themselves.
std::atomic<bool> g_grpc_up{false};
void give_back_channel(const std::string& key, std::shared_ptr<grpc::Channel> c);

// One connection to a daemon and the session on it; shared by the proxies of
// that node. Once a call failed on the way (the daemon hung, went away or
// forgot the session), every later call answers that failure at once: the
// node is failed until the next run connects anew.
struct knv_link {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::KnvNode::Stub> stub;
    std::string token;
    std::string host;   // as the client was asked for it, for messages
    std::uint64_t session = 0;
    int call_seconds = default_call_seconds;
    std::atomic<HRESULT> failure{S_OK};
    std::uint64_t takes = 0;   // what the daemon takes beyond the first protocol (pb::Takes)
    std::mutex reason_lock;
    std::string reason;   // why the link failed, when the client saw why

    // The failure that ended the link, with its reason for the caller.
    HRESULT failed_before() {
        HRESULT hr = failure.load();
        if (FAILED(hr)) {
            std::lock_guard<std::mutex> g(reason_lock);
            if (!reason.empty()) com_set_error_text(reason);
        }
        return hr;
    }

    // Ends the link as a failed call would, with the reason the caller (and
    // the daily log) gets; every later call answers the same.
    HRESULT fail(std::string why) {
        HRESULT none = S_OK;
        if (failure.compare_exchange_strong(none, HR_RPC_CALL_FAILED)) {
            std::lock_guard<std::mutex> g(reason_lock);
            reason = std::move(why);
        }
        return failed_before();
    }
    // A reply the client cannot trust: the daemon is broken or hostile.
    HRESULT bad_reply(const std::string& what) { return fail("bad reply from node " + host + ": " + what); }

    // What the daemon answered ahead of the calls that a client makes first:
    // with the session, the server count and the archive, which serve the
    // next such call while no other went since, for a second; with the event
    // connection, the log it gave and its opening, which serve the next
    // GetEventLog.
    std::mutex ahead_lock;
    std::optional<pb::CountReply> servers_ahead, archive_ahead;
    std::chrono::steady_clock::time_point first_answers_until{};   // when the server count and archive serve no more
    std::optional<pb::ConnectReply> log_ahead;
    template <class T>
    std::optional<T> take_ahead(std::optional<T>& ahead) {
        std::lock_guard<std::mutex> g(ahead_lock);
        std::optional<T> taken;
        taken.swap(ahead);
        return taken;
    }

    void prepare(grpc::ClientContext& ctx, const char* method, int seconds = 0) {
        {
            std::lock_guard<std::mutex> g(ahead_lock);
            servers_ahead.reset();
            archive_ahead.reset();
        }
        run_hook(method);
        if (!token.empty()) ctx.AddMetadata(knv_token_key, token);
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : call_seconds));
    }

    // What a failed call's status means for the link; a refusal for lack of
    // room (too many streams) leaves it usable.
    HRESULT failed(const grpc::Status& st) {
        HRESULT hr = knv_status_to_hresult(st.error_code());
        if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) {
            HRESULT none = S_OK;
            failure.compare_exchange_strong(none, hr);
        }
        return hr;
    }

    std::string channel_key;   // the daemon and credentials of channel, once a session came on it

    ~knv_link() {
        // The end of the hold ends the session on the daemon; only a session
        // without one is closed, and waited for.
        if (hold) {
            hold->end();
        } else if (session && SUCCEEDED(failure.load())) {
            grpc::ClientContext ctx;
            prepare(ctx, "Close", 2);
            pb::SessionRequest req;
            req.set_session(session);
            pb::Result rep;
            stub->Close(&ctx, req, &rep);
        }
        // What was sent unheeded ends with the session: nothing waits for it.
        std::lock_guard<std::mutex> g(unheeded_lock);
        for (unheeded* u : unheeded_calls) u->ctx.TryCancel();
        reap(true);
        unheeded_cq.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (unheeded_cq.Next(&tag, &ok)) {
        }
        // A connection in good order serves the next link to the daemon.
        if (SUCCEEDED(failure.load()) && !channel_key.empty()) give_back_channel(channel_key, std::move(channel));
    }

    // A request whose answer nobody waits for (an event log's release, the
    // end of the event connection): it is sent, and its answer taken when
    // another call goes, which waits for it first so that the daemon has
    // them in their order, or dropped when the link ends, as the session
    // does. Its deadline: 2 s.
    template <class Req, class Rep>
    void send_unheeded(const char* method,
                       std::unique_ptr<grpc::ClientAsyncResponseReader<Rep>> (pb::KnvNode::Stub::*prepare_fn)(
                           grpc::ClientContext*, const Req&, grpc::CompletionQueue*),
                       Req req) {
        auto* u = new unheeded_call<Req, Rep>;
        u->req = std::move(req);
        prepare(u->ctx, method, 2);
        std::lock_guard<std::mutex> g(unheeded_lock);
        reap(false);
        u->reader = (stub.get()->*prepare_fn)(&u->ctx, u->req, &unheeded_cq);
        u->reader->StartCall();
        u->reader->Finish(&u->rep, &u->status, u);
        unheeded_calls.push_back(u);
    }

    // The call that holds the session while this connection lives: should
    // the process end without Close, the daemon frees the session when the
    // connection goes. It costs no thread here: nothing waits on its queue
    // until it is ended.
    class session_hold {
    public:
        session_hold(pb::KnvNode::Stub& stub, const std::string& token, std::uint64_t session) {
            if (!token.empty()) ctx_.AddMetadata(knv_token_key, token);
            req_.set_session(session);
            reader_ = stub.PrepareAsyncHold(&ctx_, req_, &cq_);
            reader_->StartCall(this);
            reader_->Finish(&status_, this);
        }
        void end() {
            ctx_.TryCancel();
            cq_.Shutdown();
            void* tag = nullptr;
            bool ok = false;
            while (cq_.Next(&tag, &ok)) {
            }
        }

    private:
        grpc::CompletionQueue cq_;
        grpc::ClientContext ctx_;
        pb::SessionRequest req_;
        std::unique_ptr<grpc::ClientAsyncReader<pb::Result>> reader_;
        grpc::Status status_;
    };
    std::unique_ptr<session_hold> hold;

    struct unheeded {
        virtual ~unheeded() = default;
        grpc::ClientContext ctx;
        grpc::Status status;
    };
    template <class Req, class Rep>
    struct unheeded_call final : unheeded {
        Req req;
        Rep rep;
        std::unique_ptr<grpc::ClientAsyncResponseReader<Rep>> reader;
    };
    grpc::CompletionQueue unheeded_cq;
    std::mutex unheeded_lock;
    std::vector<unheeded*> unheeded_calls;   // sent, not yet taken
    // Under unheeded_lock: takes the answers that came, or all of them.
    void reap(bool all) {
        while (!unheeded_calls.empty()) {
            void* tag = nullptr;
            bool ok = false;
            if (all) {
                if (!unheeded_cq.Next(&tag, &ok)) break;
            } else if (unheeded_cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now()) != grpc::CompletionQueue::GOT_EVENT) {
                break;
            }
            auto* u = static_cast<unheeded*>(tag);
            unheeded_calls.erase(std::find(unheeded_calls.begin(), unheeded_calls.end(), u));
            delete u;
        }
    }

    // One call; the transport's failure, or S_OK when the reply came.
    template <class Req, class Rep>
    HRESULT call(const char* method, grpc::Status (pb::KnvNode::Stub::*fn)(grpc::ClientContext*, const Req&, Rep*), const Req& req,
                 Rep& rep) {
        if (HRESULT hr = failed_before(); FAILED(hr)) return hr;
        {
            std::lock_guard<std::mutex> g(unheeded_lock);
            reap(true);
        }
        grpc::ClientContext ctx;
        prepare(ctx, method);
        grpc::Status st = (stub.get()->*fn)(&ctx, req, &rep);
        return st.ok() ? S_OK : failed(st);
    }
    // The answer that came ahead, or else the call's.
    template <class Req, class Rep>
    HRESULT ahead_or_call(std::optional<Rep>& ahead, const char* method,
                          grpc::Status (pb::KnvNode::Stub::*fn)(grpc::ClientContext*, const Req&, Rep*), const Req& req, Rep& rep) {
        if (std::optional<Rep> given = take_ahead(ahead); given && std::chrono::steady_clock::now() <= first_answers_until) {
            if (HRESULT hr = failed_before(); FAILED(hr)) return hr;
            rep = std::move(*given);
            return S_OK;
        }
        return call(method, fn, req, rep);
    }
};

using link_ptr = std::shared_ptr<knv_link>;

pb::SessionRequest session_request(const link_ptr& link) {
    pb::SessionRequest r;
    r.set_session(link->session);
    return r;
}

pb::EventLogRequest log_request(const link_ptr& link, std::uint64_t log, pb::EventLogRequest::Op op) {
    pb::EventLogRequest req;
    req.set_session(link->session);
    req.set_log(log);
    req.set_op(op);
    return req;
}

// ---------------------------------------------------------------- archive

bool same_attrs(const knv_arc_attr_list* a, bool has, const std::vector<std::uint8_t>& at, int limit, int reserved) {
    if (!a) return !has;
    if (!has || a->limit != limit || a->reserved != reserved || a->count != static_cast<std::int32_t>(at.size())) return false;
    return std::equal(at.begin(), at.end(), a->attributes);
}

bool same_channels(const knv_arc_channel_list* c, bool has, const std::vector<std::uint16_t>& ch) {
    if (!c) return !has;
    if (!has || c->count != static_cast<std::int32_t>(ch.size())) return false;
    return std::equal(ch.begin(), ch.end(), c->channels);
}

std::string key_text(const knv_arc_record& k) {
    char b[64];
    std::snprintf(b, sizeof b, "%u.%03u channel %u attribute %u", static_cast<unsigned>(k.seconds),
                  static_cast<unsigned>(k.milliseconds & knv_ms_mask), static_cast<unsigned>(k.channel),
                  static_cast<unsigned>(k.flags & knv_arc_attr_mask));
    return b;
}

// What makes a page of a read from start to end untrustworthy, or empty: a
// record before the key the page was read from, one out of key order (equal
// keys may follow one another), or one past the end key. A daemon that
// answered so could keep a reader going round for ever.
std::string page_fault(const knv_arc_record* records, int n, const knv_arc_key& start, const knv_arc_key& end) {
    const knv_arc_record* before = &start;
    for (int i = 0; i < n; ++i) {
        if (knv_arc_key_compare(records[i], *before) < 0)
            return "record " + std::to_string(i) + " of a page (" + key_text(records[i]) + ") is before " +
                   (i == 0 ? "the key it was read from (" + key_text(start) + ")" : "the one before it");
        before = &records[i];
    }
    // In key order only the last can pass the end.
    if (n > 0 && knv_arc_key_compare(records[n - 1], end) > 0)
        return "record " + std::to_string(n - 1) + " of a page (" + key_text(records[n - 1]) + ") is past the end key (" +
               key_text(end) + ")";
    return {};
}

// The daemon's stream of pages. It is read on the caller's thread, a message
// when the caller wants a page the last one did not hold, and each page is
// decoded straight into the caller's records: no thread, queue or copy a
// stream. The daemon reads ahead meanwhile, and the transport holds what it
// sent until it is read.
class page_stream {
public:
    page_stream(knv_link& link, const pb::ReadRecordsRequest& req) : max_(req.max()), wait_(link.call_seconds) {
        knv_from_message(req.start(), from_);
        knv_from_message(req.end(), end_);
        link.prepare(ctx_, "ReadRecords", stream_seconds);
        // The daemon waits no longer for a place for the stream than this.
        ctx_.AddMetadata(knv_wait_key, std::to_string(wait_));
        reader_ = link.stub->PrepareAsyncReadRecords(&ctx_, req, &cq_);
        reader_->StartCall(tag(op_start));
        starting_ = true;
    }
    ~page_stream() {
        // A stream the daemon has ended (after a short page, say) is finished
        // as it stands, without a cancel that it would have to answer.
        if (!done_) settle();
        if (!done_) {
            ctx_.TryCancel();
            // A cancelled call gives back what it was doing at once.
            while (starting_ || reading_) pump(std::chrono::steady_clock::time_point::max());
            if (!finishing_) {
                reader_->Finish(&final_, tag(op_finish));
                finishing_ = true;
            }
            while (finishing_) pump(std::chrono::steady_clock::time_point::max());
        }
        cq_.Shutdown();
        void* t = nullptr;
        bool ok = false;
        while (cq_.Next(&t, &ok)) {
        }
    }
    page_stream(const page_stream&) = delete;
    page_stream& operator=(const page_stream&) = delete;

    enum class got { page, fault, end, late };

    // The next page, checked, into records (room for the max the stream was
    // opened with): its count, hr and status. Waits a call's time at most for
    // a message, and no longer than until. A page that cannot be trusted
    // gives its reason in fault; the end of the stream its status in final.
    got next(knv_arc_record* records, int& count, HRESULT& hr, int& status, std::string& fault, grpc::Status& final,
             std::chrono::steady_clock::time_point until) {
        count = 0;
        until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(wait_));
        while (in_message_ >= message_.pages_size()) {
            if (done_) {
                final = final_;
                return got::end;
            }
            if (!reading_ && !finishing_) {
                if (ended_) {
                    reader_->Finish(&final_, tag(op_finish));
                    finishing_ = true;
                } else {
                    message_.Clear();
                    in_message_ = 0;
                    reader_->Read(&message_, tag(op_read));
                    reading_ = true;
                }
            }
            if (!pump(until)) {
                final = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no page in time");
                return got::late;
            }
            // A message without pages ends the stream, as a broken one does.
            if (!reading_ && !ended_ && message_.pages_size() == 0) {
                final_ = grpc::Status::OK;
                done_ = true;
            }
        }
        const pb::RecordPage& page = message_.pages(in_message_++);
        hr = page.hr();
        status = page.status();
        if (FAILED(hr)) return got::page;
        if (page.count() < 0 || page.count() > max_) {
            fault = "a page of " + std::to_string(page.count()) + " records where at most " + std::to_string(max_) +
                    " were asked for";
            return got::fault;
        }
        if (!knv_page_get(page, max_, records)) {
            fault = "a page whose fields do not agree with its count";
            return got::fault;
        }
        int n = static_cast<int>(page.count());
        fault = page_fault(records, n, from_, end_);
        if (!fault.empty()) return got::fault;
        // Each page of the stream is read from the key after the last record of the one before.
        if (n > 0) knv_key_successor(records[n - 1], from_);
        count = n;
        return got::page;
    }

private:
    enum op : std::intptr_t { op_start = 1, op_read, op_finish };

    // Takes what has come without waiting for more: the end of the stream
    // and its status when they are here; done_ then.
    void settle() {
        const auto now = std::chrono::steady_clock::now();
        if (in_message_ < message_.pages_size()) return;   // pages not given yet: the stream goes on
        if (!reading_ && !ended_ && !finishing_) {
            message_.Clear();
            in_message_ = 0;
            reader_->Read(&message_, tag(op_read));
            reading_ = true;
        }
        while ((starting_ || reading_) && pump(now)) {
        }
        if (reading_ || !ended_) return;
        if (!finishing_) {
            reader_->Finish(&final_, tag(op_finish));
            finishing_ = true;
        }
        while (finishing_ && pump(now)) {
        }
    }

    static void* tag(op o) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(o)); }

    // One completion of the call, waited for until then; false when none came.
    bool pump(std::chrono::steady_clock::time_point until) {
        void* t = nullptr;
        bool ok = false;
        if (until == std::chrono::steady_clock::time_point::max()) {
            if (!cq_.Next(&t, &ok)) return false;
        } else {
            auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
            auto deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
            if (cq_.AsyncNext(&t, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
        }
        switch (static_cast<op>(reinterpret_cast<std::intptr_t>(t))) {
        case op_start: starting_ = false; break;
        case op_read:
            reading_ = false;
            if (!ok) ended_ = true;
            break;
        case op_finish:
            finishing_ = false;
            done_ = true;
            break;
        }
        return true;
    }

    static constexpr int stream_seconds = 24 * 3600;
    const int max_;
    const int wait_;
    knv_arc_key end_{};
    knv_arc_key from_{};   // the key the next page is read from
    grpc::CompletionQueue cq_;
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientAsyncReader<pb::RecordPages>> reader_;
    pb::RecordPages message_;
    int in_message_ = 0;   // pages of message_ given
    bool starting_ = false, reading_ = false, finishing_ = false;
    bool ended_ = false;   // the stream has no more messages
    bool done_ = false;    // and its status came
    grpc::Status final_;
};

// What makes values at t untrustworthy, or empty: record i (when it holds
// a value) not of channel i and its attribute, or after t.
std::string values_at_fault(const knv_arc_record* records, int n, const WORD* channels, const knv_arc_attr_list* attrs, knv_time t) {
    knv_arc_record at{};
    at.seconds = t.seconds;
    at.milliseconds = static_cast<std::uint16_t>(t.milliseconds & knv_ms_mask);
    at.channel = 0xFFFF;
    at.flags = knv_arc_attr_mask;
    for (int i = 0; i < n; ++i) {
        const knv_arc_record& r = records[i];
        if (r.seconds == 0) continue;   // no value
        unsigned want = attrs && i < attrs->count ? attrs->attributes[i] & knv_arc_attr_mask : 0;
        if (r.channel != channels[i] || (r.flags & knv_arc_attr_mask) != want)
            return "value " + std::to_string(i) + " (" + key_text(r) + ") is not of channel " + std::to_string(channels[i]) +
                   " attribute " + std::to_string(want);
        if (knv_arc_key_compare(r, at) > 0)
            return "value " + std::to_string(i) + " (" + key_text(r) + ") is after the time asked for";
    }
    return {};
}

class remote_archive final : public com_object<IBwRegArchive> {
public:
    explicit remote_archive(link_ptr link) : link_(std::move(link)) {}
    ~remote_archive() override { close_stream(); }

    HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) override {
        if (!first || !last || !status) return E_POINTER;
        pb::TimeRangeReply rep;
        if (HRESULT hr = link_->call("GetTimeRange", &pb::KnvNode::Stub::GetTimeRange, session_request(link_), rep); FAILED(hr))
            return hr;
        if (!knv_from_message(rep.first(), *first) || !knv_from_message(rep.last(), *last)) return E_INVALIDARG;
        *status = rep.status();
        return rep.hr();
    }

    HRESULT GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) override {
        if (!count || !status || (max > 0 && !channels)) return E_POINTER;
        if (max < 0) return E_INVALIDARG;
        *count = 0;
        pb::ChannelListRequest req;
        req.set_session(link_->session);
        req.set_start(start);
        req.set_max(max);
        pb::ChannelListReply rep;
        if (HRESULT hr = link_->call("GetChannelList", &pb::KnvNode::Stub::GetChannelList, req, rep); FAILED(hr)) return hr;
        if (rep.channels_size() > max)
            return link_->bad_reply(std::to_string(rep.channels_size()) + " channels where at most " + std::to_string(max) +
                                    " were asked for");
        int n = rep.channels_size();
        for (int i = 0; i < n; ++i) {
            if (rep.channels(i) > 0xFFFF) return E_INVALIDARG;
            channels[i] = static_cast<WORD>(rep.channels(i));
        }
        *count = n;
        *status = rep.status();
        return rep.hr();
    }

    // A read that continues where the last page ended takes the next page of
    // the open stream, which the daemon has read ahead; any other read opens
    // a new stream.
    HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t a, knv_arc_channel_list* channels,
                        knv_arc_attr_list* attrs, int max, int* count, knv_arc_record* records, int* status) override {
        if (!start || !end || !count || !status || (max > 0 && !records)) return E_POINTER;
        if (max < 0 || (channels && (channels->count < 0 || (channels->count > 0 && !channels->channels))) ||
            (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes))))
            return E_INVALIDARG;
        *count = 0;
        bool continues = stream_ && max == max_ && a == a_ && knv_arc_key_compare(*end, end_) == 0 &&
                         knv_arc_key_compare(*start, next_) == 0 && same_channels(channels, has_channels_, channels_) &&
                         same_attrs(attrs, has_attrs_, attrs_, attr_limit_, attr_reserved_);
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) {
            close_stream();
            return hr;
        }
        if (channels && channels->count > knv_max_request_channels) return E_INVALIDARG;
        if (max > knv_max_page) return E_OUTOFMEMORY;
        // A read and the reads that continue it have one deadline together:
        // a daemon that gives page after page for ever does not hold the page for ever.
        if (!continues) read_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(link_->call_seconds);
        if (continues) {
            HRESULT hr = next_page(max, count, records, status);
            // A stream that broke off (its time ran out, say) is opened anew once.
            if (hr != E_PENDING || FAILED(link_->failure.load())) return hr == E_PENDING ? stream_failure_ : hr;
        }
        close_stream();
        open_stream(start, end, a, channels, attrs, max);
        HRESULT hr = next_page(max, count, records, status);
        return hr == E_PENDING ? stream_failure_ : hr;
    }

    HRESULT ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t a, knv_arc_attr_list* attrs,
                         knv_arc_record* records, int* status) override {
        if (!status || (count > 0 && (!channels || !records))) return E_POINTER;
        if (count < 0 || count > knv_max_request_channels || (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes))))
            return E_INVALIDARG;
        for (int i = 0; i < count; ++i) records[i] = knv_arc_record{};
        pb::ValuesAtRequest req;
        req.set_session(link_->session);
        req.mutable_t()->set_seconds(t.seconds);
        req.mutable_t()->set_milliseconds(t.milliseconds);
        req.mutable_x()->set_seconds(x.seconds);
        req.mutable_x()->set_milliseconds(x.milliseconds);
        for (int i = 0; i < count; ++i) req.add_channels(channels[i]);
        req.set_a(a);
        if (attrs) {
            req.mutable_attributes();
            for (int i = 0; i < attrs->count; ++i) req.mutable_attributes()->add_attributes(attrs->attributes[i]);
            req.mutable_attributes()->set_limit(attrs->limit);
            req.mutable_attributes()->set_reserved(attrs->reserved);
        }
        pb::ValuesAtReply rep;
        if (HRESULT hr = link_->call("ReadValuesAt", &pb::KnvNode::Stub::ReadValuesAt, req, rep); FAILED(hr)) return hr;
        if (rep.records_size() > count || (SUCCEEDED(rep.hr()) && rep.records_size() < count))
            return link_->bad_reply(std::to_string(rep.records_size()) + " values at a time for " + std::to_string(count) +
                                    " channels");
        for (int i = 0; i < rep.records_size(); ++i)
            if (!knv_from_message(rep.records(i), records[i])) return E_INVALIDARG;
        if (std::string f = values_at_fault(records, rep.records_size(), channels, attrs, t); !f.empty()) {
            for (int i = 0; i < count; ++i) records[i] = knv_arc_record{};
            return link_->bad_reply(f);
        }
        *status = rep.status();
        return rep.hr();
    }

    HRESULT Reserved7(int, std::int32_t*, int, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved8(int, int, int, int* status) override {
        if (status) *status = 2;
        return E_NOTIMPL;
    }

private:
    void open_stream(const knv_arc_key* start, const knv_arc_key* end, std::int32_t a, const knv_arc_channel_list* channels,
                     const knv_arc_attr_list* attrs, int max) {
        pb::ReadRecordsRequest req;
        req.set_session(link_->session);
        knv_to_message(*start, *req.mutable_start());
        knv_to_message(*end, *req.mutable_end());
        req.set_a(a);
        req.set_max(max);
        req.set_compact(true);
        channels_.clear();
        attrs_.clear();
        has_channels_ = channels != nullptr;
        has_attrs_ = attrs != nullptr;
        attr_limit_ = attr_reserved_ = 0;
        if (channels) {
            req.set_has_channels(true);
            channels_.assign(channels->channels, channels->channels + channels->count);
            for (auto c : channels_) req.add_channels(c);
        }
        if (attrs) {
            req.mutable_attributes();
            attrs_.assign(attrs->attributes, attrs->attributes + attrs->count);
            attr_limit_ = attrs->limit;
            attr_reserved_ = attrs->reserved;
            for (auto v : attrs_) req.mutable_attributes()->add_attributes(v);
            req.mutable_attributes()->set_limit(attr_limit_);
            req.mutable_attributes()->set_reserved(attr_reserved_);
        }
        end_ = *end;
        a_ = a;
        max_ = max;
        next_ = *start;
        stream_ = std::make_unique<page_stream>(*link_, req);
    }

    // The next page of the stream; E_PENDING when the stream gave none
    // (stream_failure_ then holds why).
    HRESULT next_page(int max, int* count, knv_arc_record* records, int* status) {
        if (std::chrono::steady_clock::now() >= read_until_) return read_overdue();
        int n = 0, page_status = 0;
        HRESULT hr = S_OK;
        std::string fault;
        grpc::Status st;
        switch (stream_->next(records, n, hr, page_status, fault, st, read_until_)) {
        case page_stream::got::late: return read_overdue();
        case page_stream::got::fault:
            close_stream();
            return link_->bad_reply(fault);
        case page_stream::got::end: {
            // A stream that broke off on either side is opened anew once; a
            // daemon that is gone fails the node.
            auto code = st.error_code();
            bool broke_off = code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED;
            stream_failure_ = st.ok() ? HR_RPC_CALL_FAILED : broke_off ? knv_status_to_hresult(code) : link_->failed(st);
            stream_.reset();
            return E_PENDING;
        }
        case page_stream::got::page: break;
        }
        *count = n;
        *status = page_status;
        // The daemon goes on after a full page only; so does the stream here.
        if (FAILED(hr) || page_status != 0 || n < max || max == 0 || !knv_key_successor(records[n - 1], next_)) close_stream();
        return hr;
    }

    void close_stream() { stream_.reset(); }

    HRESULT read_overdue() {
        close_stream();
        return link_->fail("an archive read of node " + link_->host + " was not done within " +
                           std::to_string(link_->call_seconds) + " s");
    }

    link_ptr link_;
    std::unique_ptr<page_stream> stream_;
    HRESULT stream_failure_ = S_OK;
    std::chrono::steady_clock::time_point read_until_{};
    knv_arc_key end_{}, next_{};
    std::int32_t a_ = 0;
    int max_ = 0;
    bool has_channels_ = false, has_attrs_ = false;
    std::vector<std::uint16_t> channels_;
    std::vector<std::uint8_t> attrs_;
    int attr_limit_ = 0, attr_reserved_ = 0;
};

// ---------------------------------------------------------------- event log

class remote_event_log final : public com_object<IqvEventLog, IConnectionPointContainer> {
public:
    // opened: what the log's Open(1) answered when the daemon opened it with
    // the event connection.
    remote_event_log(link_ptr link, std::uint64_t id, std::optional<HRESULT> opened = std::nullopt)
        : link_(std::move(link)), id_(id), opened_(opened), point_(static_cast<IConnectionPointContainer*>(this), IID_IqvEventClient) {}
    ~remote_event_log() override {
        if (FAILED(link_->failure.load())) return;   // the daemon is not waited for again
        pb::EventLogRequest req = request(pb::EventLogRequest::RELEASE);
        if (!steps()) {
            grpc::ClientContext ctx;
            link_->prepare(ctx, "EventLog", 2);
            pb::EventLogReply2 rep;
            link_->stub->EventLog(&ctx, req, &rep);
            return;
        }
        // Nobody waits for the answer: the release goes, with what waits to
        // go first.
        with_steps(req);
        link_->send_unheeded<pb::EventLogRequest, pb::EventLogReply2>("EventLog", &pb::KnvNode::Stub::PrepareAsyncEventLog,
                                                                      std::move(req));
    }

    HRESULT Open(int open) override {
        moved();
        // Any other opening does what it does to a log never opened.
        if (std::optional<HRESULT> opened = std::exchange(opened_, std::nullopt); opened && open == 1) {
            HRESULT failed = link_->failed_before();
            return FAILED(failed) ? failed : *opened;
        }
        // Closing answers at once, to a daemon that takes steps: it goes
        // with the next request.
        if (open == 0 && steps()) return step(pb::EventLogRequest::OPEN, 0, 0);
        auto req = request(pb::EventLogRequest::OPEN);
        req.set_arg(open);
        return run(req);
    }
    HRESULT SetFilter(int a, int enabled, const knv_event_filter* filter) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        kept_.clear();
        auto req = request(pb::EventLogRequest::SET_FILTER);
        req.set_arg(a);
        req.set_arg2(enabled);
        if (filter) {
            req.mutable_filter();
            knv_to_message(*filter, *req.mutable_filter());
        }
        return run(req);
    }
    HRESULT ClearFilter() override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        kept_.clear();
        if (steps()) return step(pb::EventLogRequest::CLEAR_FILTER, 0, 0);
        return run(request(pb::EventLogRequest::CLEAR_FILTER));
    }
    HRESULT SeekBookmark(DWORD id) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        // Resuming at the last record given goes on with the same read.
        if (!(delivered_ && id == last_id_)) moved();
        first_id_ = id;
        if (steps()) return step(pb::EventLogRequest::SEEK_BOOKMARK, 0, id);
        auto req = request(pb::EventLogRequest::SEEK_BOOKMARK);
        req.set_value(id);
        return seek(std::move(req));
    }
    HRESULT SeekFirst() override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        moved();
        if (steps()) return step(pb::EventLogRequest::SEEK_FIRST, 0, 0);
        return seek(request(pb::EventLogRequest::SEEK_FIRST));
    }
    HRESULT SeekLast() override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        moved();
        if (steps()) return step(pb::EventLogRequest::SEEK_LAST, 0, 0);
        return run(request(pb::EventLogRequest::SEEK_LAST));
    }
    HRESULT SeekPosition(int position, int a) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        auto req = request(pb::EventLogRequest::SEEK_POSITION);
        req.set_arg(position);
        req.set_arg2(a);
        moved();
        return run(req);
    }
    HRESULT SeekTime(FILETIME time) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        auto req = request(pb::EventLogRequest::SEEK_TIME);
        req.set_value((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
        moved();
        return run(req);
    }

    HRESULT RequestRecords(int max) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        // A read and the reads that resume it have one deadline together.
        if (!reading_) {
            reading_ = true;
            read_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(link_->call_seconds);
        } else if (std::chrono::steady_clock::now() >= read_until_) {
            return link_->fail("an event log read of node " + link_->host + " was not done within " +
                               std::to_string(link_->call_seconds) + " s");
        }
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        if (max > 0 && from_kept(max)) return S_OK;
        kept_.clear();
        auto req = request(pb::EventLogRequest::REQUEST_RECORDS);
        req.set_arg(max);
        // Records beyond max come along for the reads that resume this one.
        int ahead = steps() && (link_->takes & pb::TAKES_LOG_READ_AHEAD) && max > 0 && max < read_ahead_below ? read_ahead_below - max : 0;
        if (ahead > 3 * max) ahead = 3 * max;
        req.set_ahead(ahead);
        if (seek_) {
            req.set_before(seek_->op());
            req.set_value(seek_->value());
            seek_.reset();
        }
        with_steps(req);
        pb::EventLogReply2 rep;
        if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, req, rep); FAILED(hr)) return hr;
        // The daemon's log is past the records it gave beyond max.
        past_ = rep.records_size() > std::max(max, 0);
        if (FAILED(rep.hr()) || !rep.delivered()) return rep.hr();
        if (std::string f = events_fault(rep, max + ahead); !f.empty()) return link_->bad_reply(f);
        // Records beyond max are kept for the next reads while the log goes on.
        const int status = rep.status();
        const int given = std::min(rep.records_size(), std::max(max, 0));
        const int decoded = status == 0 ? rep.records_size() : given;
        std::vector<knv_event_record> out(static_cast<std::size_t>(decoded));
        for (int i = 0; i < decoded; ++i)
            if (!knv_from_message(rep.records(i), out[static_cast<std::size_t>(i)])) return E_INVALIDARG;
        kept_.assign(std::make_move_iterator(out.begin() + given), std::make_move_iterator(out.end()));
        out.resize(static_cast<std::size_t>(given));
        give(std::move(out), status);
        return rep.hr();
    }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(riid == IID_IqvEventClient)) return CONNECT_E_NOCONNECTION;
        *out = &point_;
        point_.AddRef();
        return S_OK;
    }

private:
    // Reads of fewer records than this ask for the rest of them ahead, so
    // that one call to the daemon serves several reads.
    static constexpr int read_ahead_below = 512;
    static constexpr int max_steps = 8;

    // The log was moved elsewhere than where the last read ended: a new read.
    void moved() {
        reading_ = false;
        delivered_ = false;
        first_id_ = 0;
        kept_.clear();
    }

    // The answer, as the daemon's log would give it, through the caller's messages.
    void give(std::vector<knv_event_record> out, int status) {
        if (!out.empty()) {
            delivered_ = true;
            last_ = out.back();
            last_id_ = last_.id;
            first_id_ = std::uint64_t(last_id_) + 1;
        }
        qv_post_event_answer(com_ptr<IqvEventLog>(static_cast<IqvEventLog*>(this)), point_, std::move(out), status);
    }

    // A read that resumes at the last record given (a seek to its bookmark,
    // then the request) is answered from the records kept, when they make
    // the whole answer: that record, then those that follow it.
    bool from_kept(int max) {
        if (kept_.empty() || !delivered_ || kept_.size() + 1 < static_cast<std::size_t>(max) || steps_.size() != 1 ||
            steps_[0].op() != pb::EventLogRequest::SEEK_BOOKMARK || steps_[0].value() != last_id_)
            return false;
        steps_.clear();
        std::vector<knv_event_record> out;
        out.reserve(static_cast<std::size_t>(max));
        out.push_back(last_);
        const auto take = static_cast<std::ptrdiff_t>(max - 1);
        out.insert(out.end(), kept_.begin(), kept_.begin() + take);
        kept_.erase(kept_.begin(), kept_.begin() + take);
        give(std::move(out), 0);
        return true;
    }

    // What makes a log's answer untrustworthy, or empty: more records than
    // asked for, or records not in the order of their ids, which grow along
    // the log; after a bookmark none comes before it.
    std::string events_fault(const pb::EventLogReply2& rep, int max) const {
        if (rep.records_size() > std::max(max, 0))
            return std::to_string(rep.records_size()) + " events where at most " + std::to_string(max) + " were asked for";
        std::uint64_t floor = first_id_;
        for (int i = 0; i < rep.records_size(); ++i) {
            std::uint64_t id = rep.records(i).id();
            if (id < floor)
                return "event " + std::to_string(i) + " (id " + std::to_string(id) + ") is out of the log's order";
            floor = id + 1;
        }
        return {};
    }

    pb::EventLogRequest request(pb::EventLogRequest::Op op) const { return log_request(link_, id_, op); }

    // A daemon that takes steps gets the operations whose answers a reader
    // does not heed (closing, clearing the filter, seeking) with the request
    // that follows them, in one call; they answer at once. A daemon that
    // takes only a seek with a records request gets just that.
    bool steps() const { return link_->takes & pb::TAKES_LOG_STEPS_FIRST; }
    // A log that the daemon opened ahead, and that is used without an
    // opening, is closed first, as it was before.
    HRESULT unopen() {
        std::optional<HRESULT> opened = std::exchange(opened_, std::nullopt);
        return opened && SUCCEEDED(*opened) ? step(pb::EventLogRequest::OPEN, 0, 0) : S_OK;
    }
    HRESULT step(pb::EventLogRequest::Op op, int arg, std::uint64_t value) {
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        // Those that wait go as a call of their own when one more would pass
        // what a request carries, the seek back from records given ahead
        // among them.
        if (steps_.size() + (past_ ? 1 : 0) == max_steps) {
            pb::EventLogStep last = std::move(steps_.back());
            steps_.pop_back();
            auto req = request(static_cast<pb::EventLogRequest::Op>(last.op()));
            req.set_arg(last.arg());
            req.set_value(last.value());
            pb::EventLogReply2 rep;
            with_steps(req);
            if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, req, rep); FAILED(hr)) return hr;
        }
        pb::EventLogStep& s = steps_.emplace_back();
        s.set_op(op);
        s.set_arg(arg);
        s.set_value(value);
        return S_OK;
    }
    // The steps that wait go first; so does, when the daemon's log is past
    // what the caller was given, a seek to where the caller's read stands.
    void with_steps(pb::EventLogRequest& req) {
        if (past_) {
            pb::EventLogStep* s = req.add_first();
            s->set_op(pb::EventLogRequest::SEEK_BOOKMARK);
            s->set_value(std::uint64_t(last_id_) + 1);
            past_ = false;
        }
        for (pb::EventLogStep& s : steps_) *req.add_first() = std::move(s);
        steps_.clear();
    }

    HRESULT seek(pb::EventLogRequest req) {
        if (!(link_->takes & pb::TAKES_SEEK_WITH_RECORDS)) return run(req);
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        seek_ = std::move(req);
        return S_OK;
    }
    HRESULT run(pb::EventLogRequest req) {
        if (seek_) {
            pb::EventLogRequest waiting = std::move(*seek_);
            seek_.reset();
            pb::EventLogReply2 rep;
            if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, waiting, rep); FAILED(hr)) return hr;
        }
        with_steps(req);
        pb::EventLogReply2 rep;
        if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, req, rep); FAILED(hr)) return hr;
        return rep.hr();
    }

    link_ptr link_;
    std::uint64_t id_;
    std::optional<HRESULT> opened_;   // the daemon opened the log (Open(1)) ahead, and nothing was done to it since
    com_connection_point point_;
    std::optional<pb::EventLogRequest> seek_;   // to a daemon without steps: a seek that waits for the next request
    std::vector<pb::EventLogStep> steps_;       // operations that wait for the next request
    bool reading_ = false;         // records were asked for since the log last moved
    std::chrono::steady_clock::time_point read_until_{};
    bool delivered_ = false;       // and some came
    knv_event_record last_{};      // the last of them
    std::uint32_t last_id_ = 0;    // its id
    std::uint64_t first_id_ = 0;   // the smallest id the next answer may hold
    std::vector<knv_event_record> kept_;   // records the daemon gave beyond the last read, which follow last_
    bool past_ = false;            // the daemon's log is past last_ by records it gave beyond a read
};

// ---------------------------------------------------------------- node service

// What makes current values untrustworthy, or empty: another number of
// answers than requests, or answer i for another channel than request i.
std::string current_fault(const pb::ReadCurrentRequest& req, const pb::ReadCurrentReply& rep) {
    int count = req.requests_size();
    if (rep.requests_size() > count || (SUCCEEDED(rep.hr()) && rep.requests_size() < count))
        return std::to_string(rep.requests_size()) + " current values for " + std::to_string(count) + " requests";
    for (int i = 0; i < rep.requests_size(); ++i) {
        const pb::ValueRequest &a = rep.requests(i), &q = req.requests(i);
        if (a.channel() != q.channel() || a.attribute() != q.attribute() || a.node() != q.node())
            return "current value " + std::to_string(i) + " is of channel " + std::to_string(a.channel()) + " attribute " +
                   std::to_string(a.attribute()) + " where channel " + std::to_string(q.channel()) + " attribute " +
                   std::to_string(q.attribute()) + " was asked for";
    }
    return {};
}

class remote_node final : public com_object<IqvKNV, IqvChBrowser, IqvEventManager> {
public:
    explicit remote_node(link_ptr link) : link_(std::move(link)) {}

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT ReadCurrent(int count, knv_value_request* requests, DWORD* seconds, WORD* milliseconds) override {
        if (!seconds || !milliseconds || (count > 0 && !requests)) return E_POINTER;
        if (count < 0 || count > knv_max_request_values) return E_INVALIDARG;
        pb::ReadCurrentRequest req;
        req.set_session(link_->session);
        for (int i = 0; i < count; ++i)
            knv_to_message(requests[i], requests[i].status ? *requests[i].status : 0, *req.add_requests());
        pb::ReadCurrentReply rep;
        if (HRESULT hr = link_->call("ReadCurrent", &pb::KnvNode::Stub::ReadCurrent, req, rep); FAILED(hr)) return hr;
        if (std::string f = current_fault(req, rep); !f.empty()) return link_->bad_reply(f);
        int n = rep.requests_size();
        std::vector<knv_value_request> answers(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> status(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            if (!knv_from_message(rep.requests(i), answers[i], status[i])) return E_INVALIDARG;
        for (int i = 0; i < n; ++i) {
            std::memcpy(requests[i].value, answers[i].value, 4);
            // The status byte may be shared: only what the daemon changed is written back.
            if (requests[i].status && status[i] != req.requests(i).status()) *requests[i].status = status[i];
        }
        *seconds = rep.seconds();
        *milliseconds = static_cast<WORD>(rep.milliseconds());
        return rep.hr();
    }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT WriteValue(int a, WORD channel, BYTE attribute, int value) override {
        pb::WriteValueRequest req;
        req.set_session(link_->session);
        req.set_a(a);
        req.set_channel(channel);
        req.set_attribute(attribute);
        req.set_value(value);
        pb::Result rep;
        if (HRESULT hr = link_->call("WriteValue", &pb::KnvNode::Stub::WriteValue, req, rep); FAILED(hr)) return hr;
        return rep.hr();
    }
    HRESULT Reserved11(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved12(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT GetArchive(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        pb::CountReply rep;
        if (HRESULT hr = link_->ahead_or_call(link_->archive_ahead, "GetArchive", &pb::KnvNode::Stub::GetArchive,
                                              session_request(link_), rep);
            FAILED(hr))
            return hr;
        if (rep.count() > 0) *out = (new remote_archive(link_))->unknown();
        // The node's reason, as a node of this computer gives it.
        if (FAILED(rep.hr()) && !rep.error().empty()) com_set_error_text(rep.error());
        return rep.hr();
    }
    HRESULT Reserved16(int, int) override { return E_NOTIMPL; }
    HRESULT GetState(WORD* state) override {
        if (!state) return E_POINTER;
        pb::StateReply rep;
        if (HRESULT hr = link_->call("GetState", &pb::KnvNode::Stub::GetState, session_request(link_), rep); FAILED(hr)) return hr;
        if (rep.state() > 0xFFFF) return E_INVALIDARG;
        *state = static_cast<WORD>(rep.state());
        return rep.hr();
    }

    // IqvChBrowser
    HRESULT GetServerCount(int* count) override {
        if (!count) return E_POINTER;
        pb::CountReply rep;
        if (HRESULT hr = link_->ahead_or_call(link_->servers_ahead, "GetServerCount", &pb::KnvNode::Stub::GetServerCount,
                                              session_request(link_), rep);
            FAILED(hr))
            return hr;
        *count = rep.count();
        return rep.hr();
    }
    HRESULT GetServerInfo(int index, knv_server_info* info) override {
        if (!info) return E_POINTER;
        return server_info("GetServerInfo", &pb::KnvNode::Stub::GetServerInfo, index, info);
    }
    HRESULT GetChannelCount(WORD server, int* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        pb::ChannelCountRequest req;
        req.set_session(link_->session);
        req.set_server(server);
        pb::CountReply rep;
        if (HRESULT hr = link_->call("GetChannelCount", &pb::KnvNode::Stub::GetChannelCount, req, rep); FAILED(hr)) return hr;
        *count = rep.count();
        return rep.hr();
    }
    HRESULT GetChannelInfos(WORD server, int count, knv_channel_info* infos) override {
        if (count < 0 || count > 65536) return E_INVALIDARG;
        if (count > 0 && !infos) return E_POINTER;
        pb::ChannelCountRequest req;
        req.set_session(link_->session);
        req.set_server(server);
        req.set_count(count);
        pb::ChannelInfosReply rep;
        if (HRESULT hr = link_->call("GetChannelInfos", &pb::KnvNode::Stub::GetChannelInfos, req, rep); FAILED(hr)) return hr;
        if (rep.infos_size() > count)
            return link_->bad_reply(std::to_string(rep.infos_size()) + " channel descriptions where at most " +
                                    std::to_string(count) + " were asked for");
        if (SUCCEEDED(rep.hr()))
            for (int i = 0; i < count && i < rep.infos_size(); ++i)
                if (!knv_from_message(rep.infos(i), infos[i])) return E_INVALIDARG;
        return rep.hr();
    }
    HRESULT GetServerInfos(int* count, knv_server_info** infos) override {
        if (!count || !infos) return E_POINTER;
        *count = 0;
        *infos = nullptr;
        int n = 0;
        if (HRESULT hr = GetServerCount(&n); FAILED(hr)) return hr;
        if (n < 0 || n > 65536) return E_UNEXPECTED;
        auto* list = static_cast<knv_server_info*>(CoTaskMemAlloc(std::size_t(n ? n : 1) * sizeof(knv_server_info)));
        if (!list) return E_OUTOFMEMORY;
        std::memset(list, 0, std::size_t(n ? n : 1) * sizeof(knv_server_info));
        for (int i = 0; i < n; ++i) {
            if (HRESULT hr = GetServerInfo(i + 1, &list[i]); FAILED(hr)) {
                CoTaskMemFree(list);
                return hr;
            }
        }
        *count = n;
        *infos = list;
        return S_OK;
    }
    HRESULT GetAllChannelInfos(knv_server_info* server, int* count, knv_channel_info** infos) override {
        if (!server || !count || !infos) return E_POINTER;
        *count = 0;
        *infos = nullptr;
        int n = 0;
        if (HRESULT hr = GetChannelCount(server->id, &n); FAILED(hr)) return hr;
        if (n < 0 || n > 65536) return E_UNEXPECTED;
        auto* list = static_cast<knv_channel_info*>(CoTaskMemAlloc(std::size_t(n ? n : 1) * sizeof(knv_channel_info)));
        if (!list) return E_OUTOFMEMORY;
        HRESULT hr = GetChannelInfos(server->id, n, list);
        if (FAILED(hr)) {
            CoTaskMemFree(list);
            return hr;
        }
        *count = n;
        *infos = list;
        return hr;
    }
    HRESULT Reserved9(int, knv_channel_info*, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved10(int, int, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT GetServerName(knv_server_info* info) override {
        if (!info) return E_POINTER;
        return server_info("GetServerName", &pb::KnvNode::Stub::GetServerName, 0, info);
    }
    HRESULT GetChannelInfo(knv_channel_info* info) override {
        if (!info) return E_POINTER;
        pb::ChannelInfoRequest req;
        req.set_session(link_->session);
        knv_to_message(*info, *req.mutable_info());
        pb::ChannelInfoReply rep;
        if (HRESULT hr = link_->call("GetChannelInfo", &pb::KnvNode::Stub::GetChannelInfo, req, rep); FAILED(hr)) return hr;
        if (!knv_from_message(rep.info(), *info)) return E_INVALIDARG;
        return rep.hr();
    }
    HRESULT Reserved13(WORD* out) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved14(WORD, int, WORD* out) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved15(WORD, WORD* out) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }

    // IqvEventManager
    HRESULT Connect(const GUID* client) override {
        if (!client) return E_POINTER;
        pb::EventManagerRequest req;
        req.set_session(link_->session);
        std::uint8_t b[16];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(client->Data1 >> (8 * i));
        b[4] = static_cast<std::uint8_t>(client->Data2);
        b[5] = static_cast<std::uint8_t>(client->Data2 >> 8);
        b[6] = static_cast<std::uint8_t>(client->Data3);
        b[7] = static_cast<std::uint8_t>(client->Data3 >> 8);
        std::memcpy(b + 8, client->Data4, 8);
        req.set_client(std::string(reinterpret_cast<const char*>(b), 16));
        // A reader asks for the log next and opens it: the daemon does both
        // with the connection, when it can, and its answers serve those calls.
        constexpr std::uint64_t with_log = pb::TAKES_LOG_WITH_CONNECT | pb::TAKES_LOG_STEPS_FIRST;
        req.set_then_log((link_->takes & with_log) == with_log);
        drop_log_ahead();
        pb::ConnectReply rep;
        if (HRESULT hr = link_->call("ConnectEvents", &pb::KnvNode::Stub::ConnectEvents, req, rep); FAILED(hr)) return hr;
        const HRESULT hr = rep.hr();
        // Only a log given serves the next GetEventLog (a failure is asked
        // anew); one that a concurrent connection left there goes again.
        if (req.then_log() && rep.has_log() && SUCCEEDED(rep.log().hr()) && rep.log().log()) {
            std::optional<pb::ConnectReply> displaced;
            {
                std::lock_guard<std::mutex> g(link_->ahead_lock);
                displaced = std::exchange(link_->log_ahead, std::move(rep));
            }
            release_ahead(displaced);
        }
        return hr;
    }
    // The end of the event connection answers at once, as the node's own
    // does: a reader ends with it and does not heed the answer.
    HRESULT Disconnect() override {
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        drop_log_ahead();
        link_->send_unheeded<pb::SessionRequest, pb::Result>("DisconnectEvents", &pb::KnvNode::Stub::PrepareAsyncDisconnectEvents,
                                                             session_request(link_));
        return S_OK;
    }
    HRESULT GetEventLog(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        pb::EventLogReply rep;
        std::optional<HRESULT> opened;
        if (auto ahead = link_->take_ahead(link_->log_ahead)) {
            if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
            rep = std::move(*ahead->mutable_log());
            if (ahead->opened()) opened = ahead->open_hr();
        } else if (HRESULT hr = link_->call("GetEventLog", &pb::KnvNode::Stub::GetEventLog, session_request(link_), rep); FAILED(hr)) {
            return hr;
        }
        if (SUCCEEDED(rep.hr()) && rep.log())
            *out = static_cast<IqvEventLog*>(new remote_event_log(link_, rep.log(), opened));
        return rep.hr();
    }

private:
    // A log that the daemon gave ahead and nobody asked for goes again.
    void drop_log_ahead() { release_ahead(link_->take_ahead(link_->log_ahead)); }
    void release_ahead(const std::optional<pb::ConnectReply>& ahead) {
        if (!ahead || !ahead->log().log() || FAILED(link_->failure.load())) return;
        link_->send_unheeded<pb::EventLogRequest, pb::EventLogReply2>("EventLog", &pb::KnvNode::Stub::PrepareAsyncEventLog,
                                                                      log_request(link_, ahead->log().log(), pb::EventLogRequest::RELEASE));
    }

    HRESULT server_info(const char* method,
                        grpc::Status (pb::KnvNode::Stub::*fn)(grpc::ClientContext*, const pb::ServerInfoRequest&, pb::ServerInfoReply*),
                        int index, knv_server_info* info) {
        pb::ServerInfoRequest req;
        req.set_session(link_->session);
        req.set_index(index);
        knv_to_message(*info, *req.mutable_info());
        pb::ServerInfoReply rep;
        if (HRESULT hr = link_->call(method, fn, req, rep); FAILED(hr)) return hr;
        if (!knv_from_message(rep.info(), *info)) return E_INVALIDARG;
        return rep.hr();
    }

    link_ptr link_;
};

// ---------------------------------------------------------------- creation

// PAGEWELL_KNV_DEADLINE: seconds a call waits for its daemon (default 30).
bool read_deadline(int& seconds) {
    seconds = default_call_seconds;
    const char* env = std::getenv("PAGEWELL_KNV_DEADLINE");
    if (!env || !*env) return true;
    std::int32_t v = 0;
    if (!parse_int_strict(env, v) || v < 1 || v > 3600) return false;
    seconds = v;
    return true;
}

bool read_port(int& port) {
    port = knv_default_port;
    const char* env = std::getenv("PAGEWELL_KNV_PORT");
    if (!env || !*env) return true;
    std::int32_t v = 0;
    if (!parse_int_strict(env, v) || v < 1 || v > 65535) return false;
    port = v;
    return true;
}

// Whether a text holds certificates in PEM and nothing that claims to be one
// and is not; false with the reason. Other text around them is passed over,
// as the TLS layer does.
bool pem_certificates(const std::string& pem, std::string& why) {
    ERR_clear_error();
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!b) {
        why = "out of memory";
        return false;
    }
    int n = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        X509_free(x);
        ++n;
    }
    BIO_free(b);
    unsigned long e = ERR_peek_error();   // the first, most telling
    ERR_clear_error();
    // Reading ends where no further certificate begins; anything else broke one.
    bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (n > 0 && at_end) return true;
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    why = n == 0 && at_end ? "no PEM certificate in it" : std::string("a certificate that cannot be read: ") + (reason ? reason : "?");
    return false;
}

// gRPC stays set up while the process lives: otherwise the first and the last
// connection of every run would start and stop all its threads again. The
// threads that serve connections live while some channel does, so one that
// is never used (it connects nowhere) keeps them between runs. Connections
// that links leave in good order wait here for the next link to the same
// daemon, which spares it a connection's set-up (and, over TLS, its
// handshake); each is one link's at a time.
struct grpc_state {
    grpc_state() {
        knv_no_lock_order_graph();
        // The TLS library's own clean-up at exit must come after gRPC's
        // (exit handlers run in the reverse order of their setting up): its
        // threads free their TLS error state as they end.
        OPENSSL_init_ssl(0, nullptr);
        grpc_init();
        idle = grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials());
        g_grpc_up = true;
    }
    ~grpc_state() {
        g_grpc_up = false;
        {
            std::lock_guard<std::mutex> g(lock);
            kept.clear();
        }
        idle.reset();
        grpc_shutdown();
        knv_wait_for_grpc_end();
    }
    static constexpr std::size_t kept_per_daemon = 4;
    std::shared_ptr<grpc::Channel> idle;
    std::mutex lock;
    std::map<std::string, std::vector<std::shared_ptr<grpc::Channel>>> kept;
};

grpc_state& keep_grpc() {
    static grpc_state once;
    return once;
}

// A connection left by an earlier link to the same daemon, with the same
// credentials, that is still connected; null when none is.
std::shared_ptr<grpc::Channel> take_channel(const std::string& key) {
    grpc_state& st = keep_grpc();
    std::lock_guard<std::mutex> g(st.lock);
    auto it = st.kept.find(key);
    if (it == st.kept.end()) return nullptr;
    while (!it->second.empty()) {
        std::shared_ptr<grpc::Channel> c = std::move(it->second.back());
        it->second.pop_back();
        if (c->GetState(false) == GRPC_CHANNEL_READY) return c;
    }
    return nullptr;
}

void give_back_channel(const std::string& key, std::shared_ptr<grpc::Channel> c) {
    if (!g_grpc_up || !c || c->GetState(false) != GRPC_CHANNEL_READY) return;
    grpc_state& st = keep_grpc();
    std::lock_guard<std::mutex> g(st.lock);
    auto& v = st.kept[key];
    if (v.size() < grpc_state::kept_per_daemon) v.push_back(std::move(c));
}

// Literal addresses are used as they are, so only names ask a resolver.
std::string target_for(const std::string& host, int port) {
    std::string p = std::to_string(port);
    if (host.find(':') != std::string::npos) return "ipv6:[" + host + "]:" + p;
    if (host.find_first_not_of("0123456789.") == std::string::npos) return "ipv4:" + host + ":" + p;
    return "dns:///" + host + ":" + p;
}

}  // namespace

void knv_wait_for_grpc_end() {
    // Connections that went just before still end on gRPC's threads, each
    // holding gRPC up; the last one shuts it down on a thread of its own.
    // The count is read under the lock that shutting down holds, so once it
    // reads 0 every thread of gRPC has ended. A connection that never ends
    // (not one of ours) costs the process 5 s at its end, not a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (grpc_is_initialized() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HRESULT knv_status_to_hresult(int code) {
    switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::OK: return S_OK;
    case grpc::StatusCode::UNAVAILABLE: return HR_RPC_SERVER_UNAVAILABLE;
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED: return E_ACCESSDENIED;
    case grpc::StatusCode::NOT_FOUND: return RPC_E_DISCONNECTED;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return E_OUTOFMEMORY;
    default: return HR_RPC_CALL_FAILED;
    }
}

void knv_client_set_call_hook(std::function<void(const char*)> hook) {
    std::lock_guard<std::mutex> g(g_hook_lock);
    g_hook = std::move(hook);
}

HRESULT knv_remote_create(std::u16string_view host_name, REFCLSID clsid, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_QvKNV)) return REGDB_E_CLASSNOTREG;
    std::string host = wide_to_narrow(host_name);
    int port = 0;
    if (!read_port(port)) {
        std::fprintf(stderr, "knv client: PAGEWELL_KNV_PORT is not a port number\n");
        return E_INVALIDARG;
    }
    auto link = std::make_shared<knv_link>();
    if (!read_deadline(link->call_seconds)) {
        std::fprintf(stderr, "knv client: PAGEWELL_KNV_DEADLINE is not a number of seconds (1 to 3600)\n");
        return E_INVALIDARG;
    }
    if (const char* file = std::getenv("PAGEWELL_KNV_TOKEN_FILE"); file && *file) {
        std::string error;
        if (!knv_read_token_file(file, link->token, error)) {
            std::fprintf(stderr, "knv client: token refused: %s\n", error.c_str());
            return E_ACCESSDENIED;
        }
    }
    std::shared_ptr<grpc::ChannelCredentials> creds;
    std::string key = target_for(host, port) + "\n";   // the daemon and the credentials a connection was made with
    if (const char* ca = std::getenv("PAGEWELL_KNV_TLS_CA"); ca && *ca) {
        // The node's reason, as the daily log gets it, and on stderr.
        auto refuse = [](std::string why) {
            std::fprintf(stderr, "knv client: %s\n", why.c_str());
            com_set_error_text(std::move(why));
            return E_ACCESSDENIED;
        };
        grpc::SslCredentialsOptions ssl;
        std::FILE* f = std::fopen(ca, "rb");
        if (!f) return refuse(std::string("cannot read ") + ca + " (PAGEWELL_KNV_TLS_CA)");
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) ssl.pem_root_certs.append(buf, n);
        std::fclose(f);
        if (std::string why; !pem_certificates(ssl.pem_root_certs, why))
            return refuse(std::string(ca) + " (PAGEWELL_KNV_TLS_CA): " + why);
        creds = grpc::SslCredentials(ssl);
        key += "tls\n" + ssl.pem_root_certs;
    } else {
        creds = grpc::InsecureChannelCredentials();
        key += "insecure";
    }
    keep_grpc();
    grpc::ChannelArguments args;
    // The daemon is reached directly, never through a proxy of the environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A connection of its own for every channel: one that failed before does
    // not keep a later run waiting out its back-off (only connections that
    // are still up are kept for later links).
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Room for the pages the daemon reads ahead.
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
    args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(4 << 20);
    link->host = host;
    std::shared_ptr<grpc::Channel> kept = take_channel(key);
    pb::OpenReply rep;
    for (;;) {
        link->channel = kept ? kept : grpc::CreateCustomChannel(target_for(host, port), creds, args);
        link->stub = pb::KnvNode::NewStub(link->channel);
        pb::OpenRequest req;
        req.set_host(host);
        req.set_start(true);
        rep.Clear();
        HRESULT hr = link->call("Open", &pb::KnvNode::Stub::Open, req, rep);
        if (SUCCEEDED(hr)) break;
        // A kept connection whose daemon went since: once more, on a new one.
        if (!kept || hr != HR_RPC_SERVER_UNAVAILABLE) return hr;
        kept.reset();
        auto fresh = std::make_shared<knv_link>();
        fresh->call_seconds = link->call_seconds;
        fresh->token = link->token;
        fresh->host = link->host;
        link = std::move(fresh);
    }
    if (FAILED(rep.hr())) {
        if (!rep.error().empty()) com_set_error_text(rep.error());
        return rep.hr();
    }
    link->session = rep.session();
    link->takes = rep.takes();
    if (rep.has_servers()) link->servers_ahead = std::move(*rep.mutable_servers());
    if (rep.has_archive()) link->archive_ahead = std::move(*rep.mutable_archive());
    link->first_answers_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    link->channel_key = std::move(key);
    link->hold = std::make_unique<knv_link::session_hold>(*link->stub, link->token, link->session);
    auto* node = new remote_node(std::move(link));
    HRESULT hr = node->QueryInterface(riid, out);
    node->Release();
    return hr;
}
