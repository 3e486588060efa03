// The method table, and where each method's work runs: a request that is
// quick to answer is answered on the transport thread of its call, which
// costs no hand-over; one that may take long goes to the work pool.
#include "monitor/node/daemon/methods.h"

#include <memory>

#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/node_service.h"
#include "monitor/node/daemon/record_streams.h"

namespace knvd {

namespace {

using grpc::Status;

// quick and slow fill the Long parameter of unary for methods whose cost does not depend on the
// request. This one keeps the handler on the transport thread, so a method listed with it should
// not do long work.
template <class Req>
bool quick(const Req&) {
    return false;
}
// Sends every request of the method to the pool, whatever its size.
template <class Req>
bool slow(const Req&) {
    return true;
}
// The limit itself is still quick: 256 entries are answered on the transport thread, 257 go to the
// pool.
bool long_values(const pb::ReadCurrentRequest& r) { return r.requests_size() > quick_entries; }
bool long_values_at(const pb::ValuesAtRequest& r) { return r.channels_size() > quick_entries; }

// Runs the handler and sends its status and reply in one go, on whichever thread calls it. The
// reply and the context live on this stack, so a handler must not keep pointers to them.
template <class Req, class Rep, Status (node_service::*Fn)(call_ctx*, const Req*, Rep*)>
void answer(node_service& service, const call_ptr& c, const Req& req) {
    Rep rep;
    call_ctx ctx{c->context()};
    Status st = (service.*Fn)(&ctx, &req, &rep);
    c->answer(st, rep);
}

// A request and its answer; Long says whether the request goes to the pool.
template <class Req, class Rep, Status (node_service::*Fn)(call_ctx*, const Req*, Rep*), bool (*Long)(const Req&)>
void unary(node_service& service, const call_ptr& c) {
    Req req;
    if (!c->read_request(req)) return;
    if (!Long(req)) return answer<Req, Rep, Fn>(service, c, req);
    // The job runs after this function has returned, so the request moves to the heap and the call
    // is captured by value. A shared pointer also keeps the closure copyable, which a move-only
    // holder would not. The service is captured by reference and must outlive its jobs.
    auto held = std::make_shared<Req>(std::move(req));
    service.workers().post([&service, c, held] { answer<Req, Rep, Fn>(service, c, *held); });
}

// An event log request: one for records goes to the pool unless the session
// is free and the request small (node_service::quick_event_log).
void event_log(node_service& service, const call_ptr& c) {
    pb::EventLogRequest req;
    if (!c->read_request(req)) return;
    // Operations other than a request for records are answered here on the transport thread, where
    // EventLog waits for the session's lock if another call has it.
    if (req.op() != pb::EventLogRequest::REQUEST_RECORDS)
        return answer<pb::EventLogRequest, pb::EventLogReply2, &node_service::EventLog>(service, c, req);
    pb::EventLogReply2 rep;
    Status st;
    call_ctx ctx{c->context()};
    // True covers refusals as well, with the reason in st. On false the log has not been moved, so
    // the pool can run the whole request from its start through EventLog without doing any step
    // twice.
    if (service.quick_event_log(&ctx, &req, &rep, st)) return c->answer(st, rep);
    auto held = std::make_shared<pb::EventLogRequest>(std::move(req));
    service.workers().post(
        [&service, c, held] { answer<pb::EventLogRequest, pb::EventLogReply2, &node_service::EventLog>(service, c, *held); });
}

// Hold and ReadRecords take the call itself rather than a request and a reply, as they go on after
// their first message; they read the request and answer on their own.
void hold(node_service& service, const call_ptr& c) { service.Hold(c); }
void read_records(node_service& service, const call_ptr& c) { service.streams().open(c); }

}  // namespace

const method_entry* find_method(const std::string& path) {
    using S = node_service;
    // Built once, at the first call, and kept, so the pointers handed out stay valid. A new method
    // needs its name, its largest request and, through unary, the choice of thread.
    static const method_entry table[] = {
        {"Open", max_small_request, &unary<pb::OpenRequest, pb::OpenReply, &S::Open, slow<pb::OpenRequest>>},
        {"Close", max_small_request, &unary<pb::SessionRequest, pb::Result, &S::Close, quick<pb::SessionRequest>>},
        {"Hold", max_small_request, &hold},
        {"ReadCurrent", max_values_request, &unary<pb::ReadCurrentRequest, pb::ReadCurrentReply, &S::ReadCurrent, long_values>},
        {"WriteValue", max_small_request, &unary<pb::WriteValueRequest, pb::Result, &S::WriteValue, quick<pb::WriteValueRequest>>},
        {"GetState", max_small_request, &unary<pb::SessionRequest, pb::StateReply, &S::GetState, quick<pb::SessionRequest>>},
        {"GetArchive", max_small_request, &unary<pb::SessionRequest, pb::CountReply, &S::GetArchive, quick<pb::SessionRequest>>},
        {"GetServerCount", max_small_request, &unary<pb::SessionRequest, pb::CountReply, &S::GetServerCount, quick<pb::SessionRequest>>},
        {"GetServerInfo", max_small_request, &unary<pb::ServerInfoRequest, pb::ServerInfoReply, &S::GetServerInfo, quick<pb::ServerInfoRequest>>},
        {"GetServerName", max_small_request, &unary<pb::ServerInfoRequest, pb::ServerInfoReply, &S::GetServerName, quick<pb::ServerInfoRequest>>},
        {"GetChannelCount", max_small_request, &unary<pb::ChannelCountRequest, pb::CountReply, &S::GetChannelCount, quick<pb::ChannelCountRequest>>},
        {"GetChannelInfos", max_small_request, &unary<pb::ChannelCountRequest, pb::ChannelInfosReply, &S::GetChannelInfos, slow<pb::ChannelCountRequest>>},
        {"GetChannelInfo", max_small_request, &unary<pb::ChannelInfoRequest, pb::ChannelInfoReply, &S::GetChannelInfo, quick<pb::ChannelInfoRequest>>},
        {"GetTimeRange", max_small_request, &unary<pb::SessionRequest, pb::TimeRangeReply, &S::GetTimeRange, quick<pb::SessionRequest>>},
        {"GetChannelList", max_small_request, &unary<pb::ChannelListRequest, pb::ChannelListReply, &S::GetChannelList, quick<pb::ChannelListRequest>>},
        {"ReadRecords", max_archive_request, &read_records},
        {"ReadValuesAt", max_archive_request, &unary<pb::ValuesAtRequest, pb::ValuesAtReply, &S::ReadValuesAt, long_values_at>},
        {"ConnectEvents", max_small_request, &unary<pb::EventManagerRequest, pb::ConnectReply, &S::ConnectEvents, quick<pb::EventManagerRequest>>},
        {"DisconnectEvents", max_small_request, &unary<pb::SessionRequest, pb::Result, &S::DisconnectEvents, quick<pb::SessionRequest>>},
        {"GetEventLog", max_small_request, &unary<pb::SessionRequest, pb::EventLogReply, &S::GetEventLog, quick<pb::SessionRequest>>},
        {"EventLog", max_small_request, &event_log},
    };
    static const std::string prefix = "/pagewell.knv.KnvNode/";
    // A path shorter than the prefix fails here too, which keeps the comparison below within the
    // string. That one takes the whole rest of the path and heeds case: "Open" is found, "open"
    // and "Opened" are not.
    if (path.compare(0, prefix.size(), prefix) != 0) return nullptr;
    for (auto& m : table)
        if (path.compare(prefix.size(), std::string::npos, m.name) == 0) return &m;
    return nullptr;
}

}  // namespace knvd
