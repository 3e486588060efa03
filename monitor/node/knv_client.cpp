// Creation on a named host: the settings, a connection to the host's daemon
// (one kept from an earlier link, or a new one), the session, and the node
// proxy on it. The proxies live in client/.
#include "monitor/node/knv_client.h"

#include <grpcpp/grpcpp.h>

#include "core/charset.h"
#include "monitor/api/qv_interfaces.h"
#include "monitor/node/client/channel_pool.h"
#include "monitor/node/client/link.h"
#include "monitor/node/client/remote_node.h"
#include "monitor/node/client/settings.h"

namespace pb = pagewell::knv;

namespace {

constexpr HRESULT RPC_E_DISCONNECTED = hresult_of(0x80010108u);

}  // namespace

HRESULT knv_status_to_hresult(int code) {
    switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::OK: return S_OK;
    case grpc::StatusCode::UNAVAILABLE: return HR_RPC_SERVER_UNAVAILABLE;
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED: return E_ACCESSDENIED;
    case grpc::StatusCode::NOT_FOUND: return RPC_E_DISCONNECTED;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return E_OUTOFMEMORY;
    default: return knvc::HR_RPC_CALL_FAILED;
    }
}

HRESULT knv_remote_create(std::u16string_view host_name, REFCLSID clsid, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_QvKNV)) return REGDB_E_CLASSNOTREG;
    std::string host = wide_to_narrow(host_name);
    knvc::client_settings settings;
    if (HRESULT hr = knvc::read_client_settings(host, settings); FAILED(hr)) return hr;
    auto link = std::make_shared<knvc::knv_link>();
    link->call_seconds = settings.call_seconds;
    link->token = std::move(settings.token);
    link->host = host;
    link->connect_hint = std::move(settings.connect_hint);
    const std::string target = knvc::target_for(host, settings.port), authority = knvc::authority_for(host, settings.port);
    // The daemon, the name it was reached by and the credentials a connection was made with.
    std::string key = target + "\n" + authority + "\n" + settings.credentials_key;
    std::shared_ptr<grpc::Channel> kept = knvc::take_channel(key);
    pb::OpenReply rep;
    for (;;) {
        link->channel = kept ? kept : knvc::new_channel(target, authority, settings.credentials);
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
        link = link->fresh();
    }
    if (FAILED(rep.hr())) {
        if (!rep.error().empty()) com_set_error_text(knvc::peer_text(rep.error()));
        return rep.hr();
    }
    link->session = rep.session();
    link->takes = rep.takes();
    if (rep.has_servers()) link->servers_ahead = std::move(*rep.mutable_servers());
    if (rep.has_archive()) link->archive_ahead = std::move(*rep.mutable_archive());
    link->first_answers_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    link->channel_key = std::move(key);
    link->hold = std::make_unique<knvc::knv_link::session_hold>(*link->stub, link->token, link->session);
    return knvc::query_remote_node(std::move(link), riid, out);
}
