// The node proxy: each call goes to the daemon, its answer checked; the
// answers the daemon gave ahead serve the calls a client makes first.
#include "monitor/node/client/remote_node.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/api/qv_interfaces.h"
#include "monitor/node/client/remote_archive.h"
#include "monitor/node/client/remote_event_log.h"
#include "monitor/node/client/reply_checks.h"
#include "monitor/node/knv_wire.h"

namespace knvc {

namespace {

// Turns each COM call on a node into a request to the daemon and the checked reply into the
// caller's outputs and HRESULT. Two results are kept apart: a failed link_->call returns at once,
// while rep.hr() is the daemon's own answer, returned once the reply has been used. Answers given
// ahead lie in the link, not in this object: the archive and the server count are served through
// ahead_or_call, the event log through take_ahead. Connect may leave a log there, GetEventLog
// takes it, and Connect and Disconnect release one that was left over. GetServerInfos and
// GetAllChannelInfos are built from the single calls.
class remote_node final : public com_object<IqvKNV, IqvChBrowser, IqvEventManager> {
public:
    explicit remote_node(link_ptr link) : link_(std::move(link)) {}

    // The reserved methods answer here, with no call to the daemon.
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT ReadCurrent(int count, knv_value_request* requests, DWORD* seconds, WORD* milliseconds) override {
        if (!seconds || !milliseconds || (count > 0 && !requests)) return E_POINTER;
        // The count is bounded before the loop that builds the message, so an oversized request
        // never leaves the client.
        if (count < 0 || count > knv_max_request_values) return E_INVALIDARG;
        pb::ReadCurrentRequest req;
        req.set_session(link_->session);
        // A request without a status pointer is sent with status 0. The status sent stays in req,
        // where the answer is compared with it below.
        for (int i = 0; i < count; ++i)
            knv_to_message(requests[i], requests[i].status ? *requests[i].status : 0, *req.add_requests());
        pb::ReadCurrentReply rep;
        if (HRESULT hr = link_->call("ReadCurrent", &pb::KnvNode::Stub::ReadCurrent, req, rep); FAILED(hr)) return hr;
        // This has to come before the loops: they write answer i into requests[i], which is right
        // only if there are no more answers than requests and each is of the same channel,
        // attribute and node.
        if (std::string f = current_fault(req, rep); !f.empty()) return link_->bad_reply(f);
        int n = rep.requests_size();
        // All answers are decoded into lists of their own first. One that cannot be decoded then
        // fails the call with none of the caller's requests changed, rather than with the first
        // few overwritten.
        std::vector<knv_value_request> answers(static_cast<std::size_t>(n));
        std::vector<std::uint8_t> status(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            if (!knv_from_message(rep.requests(i), answers[i], status[i])) return E_INVALIDARG;
        // The loop runs to the number of answers, not to count: with a failed hr the daemon may
        // send fewer, and the requests beyond them keep their values.
        for (int i = 0; i < n; ++i) {
            // Only the four bytes of the value and the status go back; the other fields of the
            // caller's request stay as they were.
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
        // The count decides whether there is an archive, not hr: with a count of 0 the caller's
        // pointer stays null, whatever hr says.
        if (rep.count() > 0) *out = new_remote_archive(link_);
        // The node's reason, as a node of this computer gives it.
        if (FAILED(rep.hr()) && !rep.error().empty()) com_set_error_text(peer_text(rep.error()));
        return rep.hr();
    }
    HRESULT Reserved16(int, int) override { return E_NOTIMPL; }
    HRESULT GetState(WORD* state) override {
        if (!state) return E_POINTER;
        pb::StateReply rep;
        if (HRESULT hr = link_->call("GetState", &pb::KnvNode::Stub::GetState, session_request(link_), rep); FAILED(hr)) return hr;
        // The message can hold more than a WORD. A cast alone would turn 0x10000 into state 0, so
        // such an answer fails and *state is left as it was.
        if (rep.state() > 0xFFFF) return E_INVALIDARG;
        *state = static_cast<WORD>(rep.state());
        return rep.hr();
    }

    // IqvChBrowser
    HRESULT GetServerCount(int* count) override {
        if (!count) return E_POINTER;
        pb::CountReply rep;
        // When the link fails, *count is not written. GetServerInfos relies only on the result,
        // and starts its own count at 0.
        if (HRESULT hr = link_->ahead_or_call(link_->servers_ahead, "GetServerCount", &pb::KnvNode::Stub::GetServerCount,
                                              session_request(link_), rep);
            FAILED(hr))
            return hr;
        *count = rep.count();
        return rep.hr();
    }
    // Indices start at 1, as GetServerInfos uses them. The caller's info is input too: server_info
    // sends it along and then overwrites it.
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
        // 65536 is as many channels as a WORD can number, and the same bound as in new_list, so a
        // list made there passes here.
        if (count < 0 || count > 65536) return E_INVALIDARG;
        if (count > 0 && !infos) return E_POINTER;
        pb::ChannelCountRequest req;
        req.set_session(link_->session);
        req.set_server(server);
        req.set_count(count);
        pb::ChannelInfosReply rep;
        if (HRESULT hr = link_->call("GetChannelInfos", &pb::KnvNode::Stub::GetChannelInfos, req, rep); FAILED(hr)) return hr;
        // Checked whatever hr is, before an entry is written, since infos has room for count
        // entries only.
        if (rep.infos_size() > count)
            return link_->bad_reply(more_than_asked(rep.infos_size(), "channel descriptions", count));
        // Fewer entries than asked for are accepted, and the rest of the array stays as the caller
        // had it; GetAllChannelInfos passes a zeroed one. An entry that cannot be decoded fails
        // the call with the earlier ones already written.
        if (SUCCEEDED(rep.hr()))
            for (int i = 0; i < count && i < rep.infos_size(); ++i)
                if (!knv_from_message(rep.infos(i), infos[i])) return E_INVALIDARG;
        return rep.hr();
    }
    // Makes one call for the count and one for each server. The outputs are set only when all of
    // them succeeded, so the caller gets either a whole list to free with CoTaskMemFree or null
    // and 0.
    HRESULT GetServerInfos(int* count, knv_server_info** infos) override {
        if (!count || !infos) return E_POINTER;
        *count = 0;
        *infos = nullptr;
        int n = 0;
        if (HRESULT hr = GetServerCount(&n); FAILED(hr)) return hr;
        knv_server_info* list = nullptr;
        if (HRESULT hr = new_list(n, list); FAILED(hr)) return hr;
        // The list counts from 0 and the daemon from 1: with three servers, entries 0, 1 and 2 are
        // asked for as 1, 2 and 3.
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
    // Of the server only the id is read. The count the daemon gives sizes the list and then limits
    // the second call. As in GetServerInfos, a failure frees the list and leaves the outputs null
    // and 0.
    HRESULT GetAllChannelInfos(knv_server_info* server, int* count, knv_channel_info** infos) override {
        if (!server || !count || !infos) return E_POINTER;
        *count = 0;
        *infos = nullptr;
        int n = 0;
        if (HRESULT hr = GetChannelCount(server->id, &n); FAILED(hr)) return hr;
        knv_channel_info* list = nullptr;
        if (HRESULT hr = new_list(n, list); FAILED(hr)) return hr;
        HRESULT hr = GetChannelInfos(server->id, n, list);
        if (FAILED(hr)) {
            CoTaskMemFree(list);
            return hr;
        }
        *count = n;
        *infos = list;
        // Returned rather than S_OK, so that a success code other than S_OK reaches the caller.
        return hr;
    }
    // The parameters tell this override apart from the Reserved9 without any further up. The
    // output is zeroed so that a caller who ignores the result reads no stray value.
    HRESULT Reserved9(int, knv_channel_info*, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    HRESULT Reserved10(int, int, std::int32_t* out, int) override {
        if (out) *out = 0;
        return E_NOTIMPL;
    }
    // Shares server_info with GetServerInfo, with index 0: what identifies the server is in the
    // info sent.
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
        // The description is taken over before hr is looked at, so *info is overwritten even when
        // the daemon answers with a failure.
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
        // The GUID goes out in a fixed byte order, built by shifts so that it does not depend on
        // this computer's: the numbers low byte first, Data4 as it stands. A Data1 of 0x12345678
        // becomes 78 56 34 12.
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
        // Both bits are needed. With only one set the masked value differs from with_log, and the
        // daemon is asked for the connection alone.
        req.set_then_log((link_->takes & with_log) == with_log);
        // Done before the call, so that the next GetEventLog cannot be served with a log from an
        // earlier connection.
        drop_log_ahead();
        pb::ConnectReply rep;
        if (HRESULT hr = link_->call("ConnectEvents", &pb::KnvNode::Stub::ConnectEvents, req, rep); FAILED(hr)) return hr;
        // Copied here because rep may be moved into the link below.
        const HRESULT hr = rep.hr();
        // Only a log given serves the next GetEventLog (a failure is asked
        // anew); one that a concurrent connection left there goes again.
        if (req.then_log() && rep.has_log() && SUCCEEDED(rep.log().hr()) && rep.log().log()) {
            // Declared outside the locked block: the displaced log is released after ahead_lock is
            // free, so no sending happens under it.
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
        // A link that has already failed is reported; after that S_OK says only that the request
        // was handed on, not that the daemon has acted on it.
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
            // The log itself lives in the daemon, so an answer given ahead is of no use once the
            // link has failed.
            if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
            rep = std::move(*ahead->mutable_log());
            // opened stays empty when the daemon did not open the log. That differs from an Open
            // that answered S_OK, which is 0, so the proxy must be given the optional and not a
            // bare number.
            if (ahead->opened()) opened = ahead->open_hr();
        } else if (HRESULT hr = link_->call("GetEventLog", &pb::KnvNode::Stub::GetEventLog, session_request(link_), rep); FAILED(hr)) {
            return hr;
        }
        // An id of 0 means no log: *out stays null even with a success code.
        if (SUCCEEDED(rep.hr()) && rep.log()) *out = new_remote_event_log(link_, rep.log(), opened);
        return rep.hr();
    }

private:
    // A list of n entries for the caller to free, zeroed; a count that no
    // node has fails the call.
    template <class T>
    static HRESULT new_list(int n, T*& list) {
        // Besides negative counts this stops huge ones, which come from the daemon, before they
        // become an allocation.
        if (n < 0 || n > 65536) return E_UNEXPECTED;
        // An empty list still gets room for one entry, so success always gives a pointer that is
        // not null and can be freed as usual.
        const std::size_t bytes = std::size_t(n ? n : 1) * sizeof(T);
        list = static_cast<T*>(CoTaskMemAlloc(bytes));
        if (!list) return E_OUTOFMEMORY;
        std::memset(static_cast<void*>(list), 0, bytes);
        return S_OK;
    }

    // A log that the daemon gave ahead and nobody asked for goes again.
    void drop_log_ahead() { release_ahead(link_->take_ahead(link_->log_ahead)); }
    // Does nothing when there is no answer, when it holds no log (id 0), or when the link has
    // failed and the release could not be delivered.
    void release_ahead(const std::optional<pb::ConnectReply>& ahead) {
        if (!ahead || !ahead->log().log() || FAILED(link_->failure.load())) return;
        release_remote_log(link_, log_request(link_, ahead->log().log(), pb::EventLogRequest::RELEASE));
    }

    // The common part of GetServerInfo and GetServerName, which differ in the stub method and the
    // index. info goes both ways: it is sent as the caller filled it and overwritten from the
    // reply, even when hr is a failure.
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

    // The event log proxy receives its own copy of this pointer, so it does not need the node
    // object to stay alive.
    link_ptr link_;
};

}  // namespace

// The new object starts with one reference and QueryInterface adds the caller's. Release drops the
// first, which deletes the node when the interface is not supported.
HRESULT query_remote_node(link_ptr link, REFIID riid, void** out) {
    auto* node = new remote_node(std::move(link));
    HRESULT hr = node->QueryInterface(riid, out);
    node->Release();
    return hr;
}

}  // namespace knvc
