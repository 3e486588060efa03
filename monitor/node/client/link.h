// One connection to a daemon and the session on it; shared by the proxies of
// that node. Once a call failed on the way (the daemon hung, went away or
// forgot the session), every later call answers that failure at once: the
// node is failed until the next run connects anew.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/node/knv_node.grpc.pb.h"
#include "platform/com/com.h"

namespace knvc {

namespace pb = pagewell::knv;

inline constexpr HRESULT HR_RPC_CALL_FAILED = HRESULT_FROM_WIN32(1726);   // RPC_S_CALL_FAILED
inline constexpr int default_call_seconds = 30;

// A text a peer chose (the transport's status, a daemon's reason) as one
// line of at most 512 bytes, cut between characters: it goes to the daily
// log and to stderr.
std::string peer_text(const std::string& text);

struct knv_link {
    knv_link() = default;
    knv_link(const knv_link&) = delete;
    knv_link& operator=(const knv_link&) = delete;
    // The session ends with the link: its hold ends, or it is closed.
    ~knv_link();

    // A new link to the same daemon with the same settings, not connected.
    std::shared_ptr<knv_link> fresh() const;

    // The failure that ended the link, with its reason for the caller.
    HRESULT failed_before();
    // Ends the link as a failed call would, with the reason the caller (and
    // the daily log) gets; every later call answers the same.
    HRESULT fail(std::string why);
    // A reply the client cannot trust: the daemon is broken or hostile.
    HRESULT bad_reply(const std::string& what) { return fail("bad reply from node " + host + ": " + what); }
    // A read (what: "an archive read") and the reads that continue it went
    // past their deadline together.
    HRESULT overdue(const char* what);
    // What a failed call's status means for the link; a refusal for lack of
    // room (too many streams) leaves it usable. The transport's own text
    // (a refused certificate, a daemon that is down) is the reason.
    HRESULT failed(const grpc::Status& st);

    // Sets a call out: its token, its deadline (seconds, or else the link's).
    void prepare(grpc::ClientContext& ctx, const char* method, int seconds = 0);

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
    template <class T>
    std::optional<T> take_ahead(std::optional<T>& ahead) {
        std::lock_guard<std::mutex> g(ahead_lock);
        std::optional<T> taken;
        taken.swap(ahead);
        return taken;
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
        session_hold(pb::KnvNode::Stub& stub, const std::string& token, std::uint64_t session);
        void end();

    private:
        grpc::CompletionQueue cq_;
        grpc::ClientContext ctx_;
        pb::SessionRequest req_;
        std::unique_ptr<grpc::ClientAsyncReader<pb::Result>> reader_;
        grpc::Status status_;
    };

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
    // Under unheeded_lock: takes the answers that came, or all of them.
    void reap(bool all);

    // ---------------------------------------------------------------- fields
    // The connection, and the daemon and credentials it was made with (the
    // key it is kept by for the next link, once a session came on it).
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::KnvNode::Stub> stub;
    std::string channel_key;
    // The settings the link was made with.
    std::string token;
    std::string host;   // as the client was asked for it, for messages
    std::string connect_hint;   // what the operator may set when no connection comes
    int call_seconds = default_call_seconds;
    // The session and what the daemon takes beyond the first protocol (pb::Takes).
    std::uint64_t session = 0;
    std::uint64_t takes = 0;
    // Why the link failed, when it did (the reason when the client saw why).
    std::atomic<HRESULT> failure{S_OK};
    std::mutex reason_lock;
    std::string reason;
    // What the daemon answered ahead of the calls that a client makes first:
    // with the session, the server count and the archive, which serve the
    // next such call while no other went since, for a second; with the event
    // connection, the log it gave and its opening, which serve the next
    // GetEventLog.
    std::mutex ahead_lock;
    std::optional<pb::CountReply> servers_ahead, archive_ahead;
    std::chrono::steady_clock::time_point first_answers_until{};   // when the server count and archive serve no more
    std::optional<pb::ConnectReply> log_ahead;
    // The call that holds the session, and the calls sent unheeded (sent,
    // not yet taken), which go before the connection.
    std::unique_ptr<session_hold> hold;
    grpc::CompletionQueue unheeded_cq;
    std::mutex unheeded_lock;
    std::vector<unheeded*> unheeded_calls;
};

using link_ptr = std::shared_ptr<knv_link>;

pb::SessionRequest session_request(const link_ptr& link);
pb::EventLogRequest log_request(const link_ptr& link, std::uint64_t log, pb::EventLogRequest::Op op);

}  // namespace knvc
