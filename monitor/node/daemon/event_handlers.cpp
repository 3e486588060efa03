// The handlers of the event manager and of the event logs, each log read
// through a sink of the daemon's own that takes the log's answers.
#include <cstring>
#include <limits>

#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/node_service.h"
#include "monitor/node/knv_wire.h"
#include "platform/com/kernel.h"

namespace knvd {

using grpc::Status;
using grpc::StatusCode;

namespace {

using Op = pb::EventLogRequest;

// The operations that only reopen a log or move in it, which may also go
// as steps before a request.
bool moves_log(int op) {
    // event_log holds each step against this list before it runs any, and move_log has a case for
    // the same five operations; one added here without a case there would pass the check and then
    // move nothing.
    return op == Op::OPEN || op == Op::CLEAR_FILTER || op == Op::SEEK_BOOKMARK || op == Op::SEEK_FIRST || op == Op::SEEK_LAST;
}

// Serves single operations, steps and ConnectEvents alike. The filtered mark falls only when
// ClearFilter succeeds; after a failure the log may still be filtered, so quick_event_log goes on
// sending its requests for records to the pool.
HRESULT move_log(log_entry& e, int op, int arg, DWORD bookmark) {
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

}  // namespace

Status node_service::ConnectEvents(call_ctx*, const pb::EventManagerRequest* req, pb::ConnectReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        GUID client{};
        // The first three fields travel low byte first, whatever the byte order of the machine:
        // bytes 01 02 03 04 become Data1 0x04030201. Data4 is a row of bytes and is copied as it
        // stands. Any other length leaves the GUID zero, and Connect is still called with it.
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
        // Says only that Open was tried; whether it worked is in open_hr, apart from the hr of
        // Connect and that of the log.
        reply->set_opened(true);
        reply->set_open_hr(move_log(it->second, Op::OPEN, 1, 0));
    });
}

Status node_service::DisconnectEvents(call_ctx*, const pb::SessionRequest* req, pb::Result* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        reply->set_hr(s->events ? s->events->Disconnect() : E_NOINTERFACE);
    });
}

Status node_service::GetEventLog(call_ctx*, const pb::SessionRequest* req, pb::EventLogReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) { event_log_of(*s, *reply); });
}

void node_service::event_log_of(session& s, pb::EventLogReply& reply) {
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
    // Without a connection point the sink stays null, and after a failed Advise the cookie is 0.
    // The log is kept either way, so it can still be moved and filtered; this is why a request for
    // records tests the sink before it uses it.
    if (SUCCEEDED(unk.query(container)) && SUCCEEDED(container->FindConnectionPoint(IID_IqvEventClient, e.point.put()))) {
        e.sink = new event_sink;
        if (FAILED(e.point->Advise(e.sink->unknown(), &e.cookie))) e.cookie = 0;
    }
    // Numbers count up and RELEASE gives none back, so a stale number finds no entry rather than a
    // later log.
    std::uint64_t id = s.next_log++;
    s.logs[id] = e;
    reply.set_log(id);
}

Status node_service::EventLog(call_ctx*, const pb::EventLogRequest* req, pb::EventLogReply2* reply) {
    std::shared_ptr<session> s;
    if (Status st = sessions_.enter(req->session(), s); !st.ok()) return st;
    std::lock_guard<std::mutex> g(s->lock);
    return event_log(s.get(), req, reply);
}

bool node_service::quick_event_log(call_ctx*, const pb::EventLogRequest* req, pb::EventLogReply2* reply, Status& st) {
    std::shared_ptr<session> s;
    if (st = sessions_.enter(req->session(), s); !st.ok()) return true;
    // True means answered, with st set even when the session was refused; false means that the log
    // was not touched and the request must go to the pool. The transport thread does not wait here
    // for a lock that a long call may hold.
    std::unique_lock<std::mutex> g(s->lock, std::try_to_lock);
    if (!g.owns_lock()) return false;
    if (req->op() == Op::REQUEST_RECORDS) {
        auto it = s->logs.find(req->log());
        // Negatives are ruled out first and the sum is written as a subtraction, so nothing
        // overflows: of 256 entries, arg 200 passes with ahead 56 and not with 57. An unknown log
        // passes too, since event_log refuses it at once.
        if (it != s->logs.end() && (it->second.filtered || req->arg() < 0 || req->ahead() < 0 || req->arg() > quick_entries ||
                                    req->ahead() > quick_entries - req->arg()))
            return false;
    }
    st = event_log(s.get(), req, reply);
    return true;
}

Status node_service::event_log(session* s, const pb::EventLogRequest* req, pb::EventLogReply2* reply) {
    auto it = s->logs.find(req->log());
    int arg = 0, arg2 = 0, op = -1;
    if (!knv_fit(req->arg(), arg) || !knv_fit(req->arg2(), arg2) || !knv_fit(req->op(), op)) op = -1;   // answers E_INVALIDARG
    if (it == s->logs.end()) return Status(StatusCode::NOT_FOUND, "no such event log");
    log_entry& e = it->second;
    HRESULT hr = E_INVALIDARG;
    // The steps that go first, all checked before any is done; their
    // answers are not the request's.
    if (req->first_size() > max_log_steps) op = -1;
    // One bad step sets op to -1, which skips the loop of moves and ends in the default case: the
    // log stays where it was and the answer is E_INVALIDARG.
    for (const pb::EventLogStep& step : req->first()) {
        int step_op = -1, step_arg = 0;
        DWORD id = 0;
        if (!knv_fit(step.op(), step_op) || !knv_fit(step.arg(), step_arg) || !knv_fit(step.value(), id) || !moves_log(step_op))
            op = -1;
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
        // Set before the call and left set if it fails: a filter wrongly assumed costs only a
        // hand-over to the pool.
        e.filtered = true;
        hr = e.log->SetFilter(arg, arg2, req->has_filter() ? &f : nullptr);
        break;
    }
    case Op::SEEK_BOOKMARK: {
        DWORD id = 0;
        if (knv_fit(req->value(), id)) hr = move_log(e, op, arg, id);
        break;
    }
    case Op::SEEK_POSITION: hr = e.log->SeekPosition(arg, arg2); break;
    case Op::SEEK_TIME: {
        std::uint64_t v = req->value();
        // The 64 bits are split low half first, as FILETIME has them: 0x0000000100000002 gives 2,
        // then 1.
        hr = e.log->SeekTime(FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)});
        break;
    }
    case Op::REQUEST_RECORDS: {
        // The seek that goes with the request: its answer is not the
        // request's, as a reader that seeks and then asks does not heed it.
        int before = 0, ahead = 0;
        DWORD id = 0;
        // With arg 100, ahead may be at most 300, and the log is then asked for 400. The sums are
        // done in 64 bits, so a total past the range of int is refused and does not wrap.
        if (!knv_fit(req->before(), before) || !knv_fit(req->ahead(), ahead) || ahead < 0 ||
            (ahead > 0 && (arg <= 0 || std::int64_t(ahead) > 3 * std::int64_t(arg) ||
                           std::int64_t(arg) + ahead > std::numeric_limits<int>::max())))
            break;
        if (before == Op::SEEK_FIRST)
            e.log->SeekFirst();
        else if (before == Op::SEEK_BOOKMARK && knv_fit(req->value(), id))
            e.log->SeekBookmark(id);
        else if (before != 0)
            break;
        // Records left from an earlier request would otherwise be taken for the answer to this
        // one.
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
        // Released first, since e refers into the map's entry; after the erase neither e nor it
        // may be used.
        s->release_log(e);
        s->logs.erase(it);
        hr = S_OK;
        break;
    default: break;
    }
    reply->set_hr(hr);
    return Status::OK;
}

}  // namespace knvd
