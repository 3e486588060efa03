// The node service as the daemon serves it: the handlers of the protocol's
// calls (each runs its request on the request's session, under the
// session's lock) and the parts of the daemon that calls reach: sessions,
// refusals, archive streams, the timer thread and the work pool.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>

#include "monitor/node/daemon/call.h"
#include "monitor/node/daemon/call_context.h"
#include "monitor/node/daemon/record_streams.h"
#include "monitor/node/daemon/refusals.h"
#include "monitor/node/daemon/sessions.h"
#include "monitor/node/daemon/stream_places.h"
#include "monitor/node/daemon/work_threads.h"
#include "monitor/node/knv_daemon.h"
#include "monitor/node/knv_node.pb.h"

namespace knvd {

namespace pb = pagewell::knv;

class node_service {
public:
    explicit node_service(const knv_daemon_options& o);

    // Sessions (node_handlers.cpp).
    grpc::Status Open(call_ctx* ctx, const pb::OpenRequest* req, pb::OpenReply* reply);
    grpc::Status Close(call_ctx* ctx, const pb::SessionRequest* req, pb::Result* reply);
    // A call that holds its session: the session goes when the call ends.
    void Hold(const call_ptr& c);

    // The node service, the channel browser and the archive's single
    // answers (node_handlers.cpp); its records stream (record_streams.cpp).
    grpc::Status ReadCurrent(call_ctx* ctx, const pb::ReadCurrentRequest* req, pb::ReadCurrentReply* reply);
    grpc::Status WriteValue(call_ctx* ctx, const pb::WriteValueRequest* req, pb::Result* reply);
    grpc::Status GetState(call_ctx* ctx, const pb::SessionRequest* req, pb::StateReply* reply);
    grpc::Status GetArchive(call_ctx* ctx, const pb::SessionRequest* req, pb::CountReply* reply);
    grpc::Status GetServerCount(call_ctx* ctx, const pb::SessionRequest* req, pb::CountReply* reply);
    grpc::Status GetServerInfo(call_ctx* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply);
    grpc::Status GetServerName(call_ctx* ctx, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply);
    grpc::Status GetChannelCount(call_ctx* ctx, const pb::ChannelCountRequest* req, pb::CountReply* reply);
    grpc::Status GetChannelInfos(call_ctx* ctx, const pb::ChannelCountRequest* req, pb::ChannelInfosReply* reply);
    grpc::Status GetChannelInfo(call_ctx* ctx, const pb::ChannelInfoRequest* req, pb::ChannelInfoReply* reply);
    grpc::Status GetTimeRange(call_ctx* ctx, const pb::SessionRequest* req, pb::TimeRangeReply* reply);
    grpc::Status GetChannelList(call_ctx* ctx, const pb::ChannelListRequest* req, pb::ChannelListReply* reply);
    grpc::Status ReadValuesAt(call_ctx* ctx, const pb::ValuesAtRequest* req, pb::ValuesAtReply* reply);

    // The event manager and the event logs (event_handlers.cpp).
    grpc::Status ConnectEvents(call_ctx* ctx, const pb::EventManagerRequest* req, pb::ConnectReply* reply);
    grpc::Status DisconnectEvents(call_ctx* ctx, const pb::SessionRequest* req, pb::Result* reply);
    grpc::Status GetEventLog(call_ctx* ctx, const pb::SessionRequest* req, pb::EventLogReply* reply);
    grpc::Status EventLog(call_ctx* ctx, const pb::EventLogRequest* req, pb::EventLogReply2* reply);
    // A request for records of a log without a filter, of a few records at
    // most, costs what they cost: it is answered on its transport thread
    // when the session is free (false when it is not, or the request may
    // take long: a filter may pass over the whole log for one record).
    bool quick_event_log(call_ctx* ctx, const pb::EventLogRequest* req, pb::EventLogReply2* reply, grpc::Status& st);

    session_table& sessions() { return sessions_; }
    refusal_book& refusals() { return refusals_; }
    record_streams& streams() { return streams_; }
    call_tally& calls() { return calls_; }
    timer_thread& timers() { return timers_; }
    work_pool& workers() { return workers_; }

private:
    // Sessions that no call holds go once unused for a while: looked at
    // every second on the timer thread, for as long as it runs.
    void watch_sessions();

    // Runs body on the request's session, under the session's lock; an
    // unknown session ends the call instead.
    template <class Request, class Body>
    grpc::Status in_session(const Request* req, Body&& body) {
        std::shared_ptr<session> s;
        if (grpc::Status st = sessions_.enter(req->session(), s); !st.ok()) return st;
        std::lock_guard<std::mutex> g(s->lock);
        body(s);
        return grpc::Status::OK;
    }

    // As in_session, on a session whose node serves its archive; without
    // one the answer is E_UNEXPECTED.
    template <class Request, class Reply, class Body>
    grpc::Status in_archive(const Request* req, Reply* reply, Body&& body) {
        return in_session(req, [&](const std::shared_ptr<session>& s) {
            if (s->archive)
                body(s);
            else
                reply->set_hr(E_UNEXPECTED);
        });
    }

    // Under the session's lock: the answers that may also come ahead of
    // their calls, with the session or the event connection.
    static void archive_of(session& s, pb::CountReply& reply);
    static void server_count(session& s, pb::CountReply& reply);
    static void event_log_of(session& s, pb::EventLogReply& reply);
    grpc::Status server_info(const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply, bool name_only);
    // Under the session's lock.
    grpc::Status event_log(session* s, const pb::EventLogRequest* req, pb::EventLogReply2* reply);

    const knv_daemon_options& options_;
    session_table sessions_;
    refusal_book refusals_;
    stream_places places_;
    record_streams streams_;
    call_tally calls_;
    timer_thread timers_;
    work_pool workers_;   // goes first: its jobs may use the rest
};

}  // namespace knvd
