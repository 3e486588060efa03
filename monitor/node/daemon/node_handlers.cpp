// The handlers of sessions, of the node service, of the channel browser and
// of the archive's single answers.
#include <algorithm>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "monitor/monitor.h"
#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/node_service.h"
#include "monitor/node/knv_wire.h"

namespace knvd {

using grpc::Status;
using grpc::StatusCode;

namespace {

// Answered when no node fits the host, and when a node's service reports success but hands over no
// object.
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresult_of(0x80080005u);

// Texts of the runtime are compared as the project reader compares names.
bool same_host(const std::string& a, const std::string& b) { return ascii_equal_nocase(a, b); }

// A time of the options in seconds, or the daemon's own when it is 0.
std::chrono::steady_clock::duration seconds_or(int seconds, std::chrono::steady_clock::duration otherwise) {
    // A negative number counts as unset too: -5 and 0 both give the daemon's own time.
    return seconds > 0 ? std::chrono::seconds(seconds) : otherwise;
}

}  // namespace

// The pool gets at least four threads: hardware_concurrency may return 0 when it does not know,
// and on a small machine a few long reads would otherwise take every thread. Two cores give 4
// threads, sixteen give 16.
node_service::node_service(const knv_daemon_options& o)
    : options_(o),
      sessions_(seconds_or(o.session_timeout_seconds, unheld_limit)),
      refusals_(o.token),
      places_(seconds_or(o.stream_timeout_seconds, std::chrono::seconds(60)), seconds_or(o.stream_turn_seconds, stream_turn)),
      streams_(sessions_, places_, workers_, timers_),
      workers_(std::max(4u, std::thread::hardware_concurrency())) {
    // Started in the body, once all members exist, since both work on members that the list above
    // builds.
    streams_.watch();
    watch_sessions();
}

// Each run arms the next only after its sweep is done, so the sweeps of this chain never overlap
// and a slow one just puts off the next. Sessions are thus looked at about once a second, and one
// may outlive its limit by about that much.
void node_service::watch_sessions() {
    timers_.at(std::chrono::steady_clock::now() + std::chrono::seconds(1), [this] {
        sessions_.sweep();
        watch_sessions();
    });
}

// ------------------------------------------------------------ sessions

Status node_service::Open(call_ctx* ctx, const pb::OpenRequest* req, pb::OpenReply* reply) {
    const knv_served_node* node = nullptr;
    // There is no break, so of several nodes with the same host the last one wins. A node without
    // a host is never found by name; it is reached only as the daemon's single node, which serves
    // whatever host the client asked for.
    for (auto& n : options_.nodes)
        if (!n.host.empty() && same_host(n.host, req->host())) node = &n;
    if (!node && options_.nodes.size() == 1) node = &options_.nodes[0];
    if (!node) {
        reply->set_hr(CO_E_SERVER_EXEC_FAILURE);
        return Status::OK;
    }
    const std::string peer = ctx->address();
    // An early answer that spares creating a node service for nothing. It reserves no place: other
    // calls to Open may fill the daemon meanwhile, so add below can still refuse.
    if (!sessions_.room_for(peer)) return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
    auto s = std::make_shared<session>();
    s->node = node->name;
    // Takes away any text left on hand before, so that the one sent with a failure below belongs
    // to this creation.
    com_take_error_text();
    HRESULT hr = qv_create_node_service(node->folder, IID_IqvKNV, s->knv.put_void());
    if (FAILED(hr) || !s->knv) {
        reply->set_hr(FAILED(hr) ? hr : CO_E_SERVER_EXEC_FAILURE);
        reply->set_error(com_take_error_text());
        return Status::OK;
    }
    // Neither answer is checked: a node without one of these interfaces still gets a session, and
    // the handlers that need it test for null and answer E_NOINTERFACE.
    s->knv.query(s->browser);
    s->knv.query(s->events);
    // The time and the peer are set before add, because from then on the sweep and other calls can
    // reach the session.
    s->used = std::chrono::steady_clock::now();
    s->peer = peer;
    std::uint64_t id = 0;
    if (Status st = sessions_.add(s, id); !st.ok()) return st;
    reply->set_hr(S_OK);
    reply->set_session(id);
    // Tells the client which extras of the protocol it may use, such as a seek sent with a request
    // for records. A bit may stand here only as long as the event handlers do what it promises.
    reply->set_takes(pb::TAKES_SEEK_WITH_RECORDS | pb::TAKES_LOG_STEPS_FIRST | pb::TAKES_LOG_READ_AHEAD |
                     pb::TAKES_LOG_WITH_CONNECT);
    // What a client asks first comes with the session: a round trip each
    // the less.
    if (req->start()) {
        // The session is already in the table, so its lock is needed here as in any call. A
        // failure of either helper shows in its own part of the reply; Open still succeeds.
        std::lock_guard<std::mutex> g(s->lock);
        server_count(*s, *reply->mutable_servers());
        archive_of(*s, *reply->mutable_archive());
    }
    return Status::OK;
}

Status node_service::Close(call_ctx*, const pb::SessionRequest* req, pb::Result* reply) {
    // Closing a session that is already gone also answers S_OK, so a client may repeat it.
    sessions_.remove(req->session());
    reply->set_hr(S_OK);
    return Status::OK;
}

void node_service::Hold(const call_ptr& c) {
    pb::SessionRequest req;
    if (!c->read_request(req)) return;
    if (!sessions_.hold(req.session())) return c->finish(Status(StatusCode::NOT_FOUND, "no such session"));
    // One answer says that the session is held; the call then waits for its end.
    pb::Result held;
    held.set_hr(S_OK);
    grpc::ByteBuffer bytes;
    const bool encoded = encode_message(held, bytes);
    // The session was marked as held above, before the call was known to stay. If the call cannot
    // be kept, hold_ended takes the mark back; without that the session would stay held with no
    // call behind it. When the first answer cannot be encoded, the call is held without one.
    if (!c->hold(req.session(), encoded ? &bytes : nullptr)) {
        sessions_.hold_ended(req.session());
        c->finish(Status(StatusCode::CANCELLED, "the session ended"));
    }
}

// ------------------------------------------------------------ node service

Status node_service::ReadCurrent(call_ctx*, const pb::ReadCurrentRequest* req, pb::ReadCurrentReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        int n = req->requests_size();
        // Checked before the vectors are sized by the client's number.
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
            // Each request points at its own byte of the status vector. Both vectors have their
            // full size from the start and must not grow after this, or the pointers would dangle
            // during ReadCurrent.
            requests[i].status = &status[i];
        }
        DWORD seconds = 0;
        WORD ms = 0;
        HRESULT hr = s->knv->ReadCurrent(n, requests.data(), &seconds, &ms);
        reply->set_hr(hr);
        reply->set_seconds(seconds);
        reply->set_milliseconds(ms);
        // All entries go back in the order of the request, even when hr is a failure, so the
        // client can match them by position.
        for (int i = 0; i < n; ++i) knv_to_message(requests[i], status[i], *reply->add_requests());
    });
}

Status node_service::WriteValue(call_ctx*, const pb::WriteValueRequest* req, pb::Result* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        WORD channel = 0;
        BYTE attribute = 0;
        int a = 0, value = 0;
        // Values too large for the node's types are refused, not cut: channel 70000 cast to a WORD
        // would become 4464 and write to another channel.
        if (!knv_fit(req->channel(), channel) || !knv_fit(req->attribute(), attribute) || !knv_fit(req->a(), a) ||
            !knv_fit(req->value(), value)) {
            reply->set_hr(E_INVALIDARG);
            return;
        }
        reply->set_hr(s->knv->WriteValue(a, channel, attribute, value));
    });
}

Status node_service::GetState(call_ctx*, const pb::SessionRequest* req, pb::StateReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        WORD state = 0;
        reply->set_hr(s->knv->GetState(&state));
        reply->set_state(state);
    });
}

Status node_service::GetArchive(call_ctx*, const pb::SessionRequest* req, pb::CountReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) { archive_of(*s, *reply); });
}

void node_service::archive_of(session& s, pb::CountReply& reply) {
    com_ptr<IUnknown> unk;
    com_take_error_text();
    HRESULT hr = s.knv->GetArchive(unk.put());
    // Why the node serves without its archive goes back with the answer.
    if (FAILED(hr)) reply.set_error(com_take_error_text());
    // The old archive goes even when GetArchive failed, so the session never keeps one that the
    // latest answer does not stand for. The count is 1 only if the object also has the archive
    // interface; hr may be a success with a count of 0.
    s.archive.reset();
    if (unk) unk.query(s.archive);
    reply.set_hr(hr);
    reply.set_count(s.archive ? 1 : 0);
}

// ------------------------------------------------------------ channel browser

Status node_service::GetServerCount(call_ctx*, const pb::SessionRequest* req, pb::CountReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) { server_count(*s, *reply); });
}

void node_service::server_count(session& s, pb::CountReply& reply) {
    int count = 0;
    reply.set_hr(s.browser ? s.browser->GetServerCount(&count) : E_NOINTERFACE);
    reply.set_count(count);
}

Status node_service::GetServerInfo(call_ctx*, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply) {
    return server_info(req, reply, false);
}

Status node_service::GetServerName(call_ctx*, const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply) {
    return server_info(req, reply, true);
}

Status node_service::server_info(const pb::ServerInfoRequest* req, pb::ServerInfoReply* reply, bool name_only) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        knv_server_info info{};
        int index = 0;
        // The order matters: a bad request is refused first, then a missing browser, and only then
        // is the browser called. An index that does not fit is refused for GetServerName too,
        // though that call does not use it. The info goes back in every case.
        HRESULT hr = !knv_from_message(req->info(), info) || !knv_fit(req->index(), index) ? E_INVALIDARG
                     : !s->browser                                                         ? E_NOINTERFACE
                     : name_only ? s->browser->GetServerName(&info)
                                 : s->browser->GetServerInfo(index, &info);
        reply->set_hr(hr);
        knv_to_message(info, *reply->mutable_info());
    });
}

Status node_service::GetChannelCount(call_ctx*, const pb::ChannelCountRequest* req, pb::CountReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        int count = 0;
        WORD server = 0;
        if (!knv_fit(req->server(), server)) {
            reply->set_hr(E_INVALIDARG);
            return;
        }
        // The count is read in a statement of its own, after the browser has filled it in; with no
        // browser it stays 0.
        reply->set_hr(s->browser ? s->browser->GetChannelCount(server, &count) : E_NOINTERFACE);
        reply->set_count(count);
    });
}

Status node_service::GetChannelInfos(call_ctx*, const pb::ChannelCountRequest* req, pb::ChannelInfosReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
        if (!s->browser) {
            reply->set_hr(E_NOINTERFACE);
            return;
        }
        int count = 0;
        WORD server = 0;
        // Checked before the vector is made: a negative count cast to size_t would ask for a huge
        // block. The bound of 65536 is the number of values a WORD can take.
        if (!knv_fit(req->count(), count) || count < 0 || count > 65536 || !knv_fit(req->server(), server)) {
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

Status node_service::GetChannelInfo(call_ctx*, const pb::ChannelInfoRequest* req, pb::ChannelInfoReply* reply) {
    return in_session(req, [&](const std::shared_ptr<session>& s) {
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

Status node_service::GetTimeRange(call_ctx*, const pb::SessionRequest* req, pb::TimeRangeReply* reply) {
    return in_archive(req, reply, [&](const std::shared_ptr<session>& s) {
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

Status node_service::GetChannelList(call_ctx*, const pb::ChannelListRequest* req, pb::ChannelListReply* reply) {
    return in_archive(req, reply, [&](const std::shared_ptr<session>& s) {
        int max = 0;
        WORD start = 0;
        if (!knv_fit(req->max(), max) || !knv_fit(req->start(), start)) {
            reply->set_hr(E_INVALIDARG);
            return;
        }
        // A request for 100000 channels is served as one for 65536. A negative max gets an empty
        // buffer, goes to the archive as it is, and adds no channels below.
        if (max > 65536) max = 65536;   // there are no more channel numbers
        std::vector<WORD> channels(static_cast<std::size_t>(max > 0 ? max : 0));
        int count = 0, status = 0;
        HRESULT hr = s->archive->GetChannelList(start, max, &count, channels.data(), &status);
        reply->set_hr(hr);
        reply->set_status(status);
        // Bounded by max as well as by count, since the archive may report more channels than the
        // buffer holds: with a count of 300 and a max of 100, only 100 are read.
        if (SUCCEEDED(hr))
            for (int i = 0; i < count && i < max; ++i) reply->add_channels(channels[i]);
    });
}

Status node_service::ReadValuesAt(call_ctx* ctx, const pb::ValuesAtRequest* req, pb::ValuesAtReply* reply) {
    return in_archive(req, reply, [&](const std::shared_ptr<session>& s) {
        int count = req->channels_size();
        std::vector<WORD> channels;
        std::vector<std::uint8_t> attr_numbers;
        knv_time t{}, x{};
        knv_arc_attr_list attrs{};
        std::int32_t a = 0;
        // The number of channels is tested first, so a list that is too long is refused before any
        // of it is converted.
        if (count > knv_max_request_channels || !knv_channels_from_message(req->channels(), channels) ||
            !knv_attr_list_from_message(req->attributes(), attr_numbers, attrs) || !knv_from_message(req->t(), t) ||
            !knv_from_message(req->x(), x) || !knv_fit(req->a(), a)) {
            reply->set_hr(E_INVALIDARG);
            return;
        }
        std::vector<knv_arc_record> records(static_cast<std::size_t>(count));
        int status = 0;
        HRESULT hr;
        {
            // The deadline lives only as long as this block, so it covers the read and not the
            // building of the reply.
            reads_until deadline(call_deadline(*ctx));
            hr = s->archive->ReadValuesAt(t, x, count, channels.data(), a, req->has_attributes() ? &attrs : nullptr, records.data(),
                                          &status);
        }
        reply->set_hr(hr);
        reply->set_status(status);
        // The vector has one record for each channel asked for; after a failure none is sent, just
        // hr and status.
        if (SUCCEEDED(hr))
            for (auto& r : records) knv_to_message(r, *reply->add_records());
    });
}

}  // namespace knvd
