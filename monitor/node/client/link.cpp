// The link's calls, its failure and its end; and the tests' hook on calls.
#include "monitor/node/client/link.h"

#include <algorithm>
#include <functional>

#include "monitor/node/client/channel_pool.h"
#include "monitor/node/knv_client.h"
#include "monitor/node/knv_wire.h"

namespace knvc {

namespace {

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

}  // namespace

knv_link::~knv_link() {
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

std::shared_ptr<knv_link> knv_link::fresh() const {
    auto l = std::make_shared<knv_link>();
    l->call_seconds = call_seconds;
    l->token = token;
    l->host = host;
    l->connect_hint = connect_hint;
    return l;
}

HRESULT knv_link::failed_before() {
    HRESULT hr = failure.load();
    if (FAILED(hr)) {
        std::lock_guard<std::mutex> g(reason_lock);
        if (!reason.empty()) com_set_error_text(reason);
    }
    return hr;
}

HRESULT knv_link::fail(std::string why) {
    HRESULT none = S_OK;
    if (failure.compare_exchange_strong(none, HR_RPC_CALL_FAILED)) {
        std::lock_guard<std::mutex> g(reason_lock);
        reason = std::move(why);
    }
    return failed_before();
}

HRESULT knv_link::overdue(const char* what) {
    return fail(std::string(what) + " of node " + host + " was not done within " + std::to_string(call_seconds) + " s");
}

std::string peer_text(const std::string& text) {
    std::size_t end = std::min<std::size_t>(text.size(), 512);
    // Not inside a character of UTF-8: back to its first byte.
    if (end < text.size())
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string line = text.substr(0, end);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

HRESULT knv_link::failed(const grpc::Status& st) {
    HRESULT hr = knv_status_to_hresult(st.error_code());
    std::string text = peer_text(st.error_message());
    if (text.empty()) text = "status " + std::to_string(static_cast<int>(st.error_code()));
    // Before a session: no connection, or none that came up in time (a
    // handshake that hangs), where a daemon that is slow to answer is connected.
    const bool late = st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
    const bool unreached = session == 0 && (st.error_code() == grpc::StatusCode::UNAVAILABLE ||
                                            (late && channel && channel->GetState(false) != GRPC_CHANNEL_READY));
    if (unreached && late) text = "no connection within " + std::to_string(call_seconds) + " s (" + text + ")";
    std::string why = (unreached ? "cannot connect to node " : "a call to node ") + host + (unreached ? ": " : " failed: ") + text;
    if (unreached && !connect_hint.empty()) why += " (" + connect_hint + ")";
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        // A stream refused for lack of room is tried again; a session refused fails the creation.
        if (session == 0) com_set_error_text(std::move(why));
        return hr;
    }
    HRESULT none = S_OK;
    if (failure.compare_exchange_strong(none, hr)) {
        std::lock_guard<std::mutex> g(reason_lock);
        reason = std::move(why);
    }
    failed_before();
    return hr;
}

void knv_link::prepare(grpc::ClientContext& ctx, const char* method, int seconds) {
    {
        std::lock_guard<std::mutex> g(ahead_lock);
        servers_ahead.reset();
        archive_ahead.reset();
    }
    run_hook(method);
    if (!token.empty()) ctx.AddMetadata(knv_token_key, token);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : call_seconds));
}

knv_link::session_hold::session_hold(pb::KnvNode::Stub& stub, const std::string& token, std::uint64_t session) {
    if (!token.empty()) ctx_.AddMetadata(knv_token_key, token);
    req_.set_session(session);
    reader_ = stub.PrepareAsyncHold(&ctx_, req_, &cq_);
    reader_->StartCall(this);
    reader_->Finish(&status_, this);
}

void knv_link::session_hold::end() {
    ctx_.TryCancel();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
}

void knv_link::reap(bool all) {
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

}  // namespace knvc

void knv_client_set_call_hook(std::function<void(const char*)> hook) {
    std::lock_guard<std::mutex> g(knvc::g_hook_lock);
    knvc::g_hook = std::move(hook);
}
