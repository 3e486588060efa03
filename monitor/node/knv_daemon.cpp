// The daemon as its program runs it: the transport's set-up (credentials,
// the limits of what a client may send before its token is checked, message
// sizes), the start and the stop.
#include "monitor/node/knv_daemon.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>

#include "monitor/node/daemon/call_server.h"
#include "monitor/node/daemon/connections.h"
#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/node_service.h"
#include "monitor/node/knv_listen_address.h"
#include "monitor/node/knv_wire.h"

namespace {

// Threads that poll the transport, each with a completion queue of its own.
// One: what may take long (archive streams, and their pages' encoding among
// it) runs on the work pool, a thread a core, and what is left to the
// transport is quick. With a queue a core the thread that read a call was
// seldom the one whose queue took it, so its operations passed between
// threads: a quick call took about twice as long, and a trend page cost the
// daemon more CPU, at no gain in pages a second.
constexpr unsigned transport_threads = 1;

}  // namespace

struct knv_daemon::impl {
    knv_daemon_options options;
    std::unique_ptr<knvd::node_service> service;
    std::unique_ptr<knvd::call_server> calls;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

knv_daemon::knv_daemon(knv_daemon_options options) : impl_(std::make_unique<impl>()) { impl_->options = std::move(options); }

knv_daemon::~knv_daemon() { stop(); }

bool knv_daemon::start(std::string& error) {
    impl_->service = std::make_unique<knvd::node_service>(impl_->options);
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (!impl_->options.tls_cert.empty()) {
        grpc::SslServerCredentialsOptions ssl;
        ssl.pem_key_cert_pairs.push_back({impl_->options.tls_key, impl_->options.tls_cert});
        creds = grpc::SslServerCredentials(ssl);
    } else {
        creds = grpc::InsecureServerCredentials();
    }
    knv_no_lock_order_graph();
    grpc::ServerBuilder builder;
    builder.AddListeningPort(knv_listen_transport_address(impl_->options.listen), creds, &impl_->port);
    impl_->calls = std::make_unique<knvd::call_server>(*impl_->service, builder, transport_threads);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 1 << 20);
    // What a client may send before its call is read: a small window per
    // call that does not grow by itself, and a bounded number of calls per
    // connection. A call is read only once its token was accepted.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 128);
    grpc::ResourceQuota quota("knv-node");
    quota.Resize(std::size_t(256) << 20);
    builder.SetResourceQuota(quota);
    builder.SetMaxReceiveMessageSize(
        static_cast<int>(std::max({knvd::max_small_request, knvd::max_values_request, knvd::max_archive_request})));
    builder.SetMaxSendMessageSize(64 << 20);
    // Every connection the transport accepts is the daemon's to bound.
    const int unproven = impl_->options.connection_timeout_seconds;
    knvd::start_connection_control(unproven > 0 ? std::chrono::seconds(unproven) : knvd::connection_timeout);
    impl_->server = builder.BuildAndStart();
    if (impl_->server && impl_->port != 0) {
        impl_->calls->run();
        knvd::watch_connections(impl_->service->timers());
    } else {
        knvd::stop_connection_control();
        impl_->server.reset();
        impl_->calls.reset();
        error = "cannot listen on " + impl_->options.listen + " (the address is taken or not of this host)";
        return false;
    }
    return true;
}

int knv_daemon::port() const { return impl_->port; }

void knv_daemon::stop() {
    if (impl_->server) {
        if (impl_->service) impl_->service->streams().stop();
        impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        impl_->calls->stop();
        impl_->server->Wait();
        impl_->server.reset();
    }
    knvd::stop_connection_control();
    if (impl_->service) impl_->service->streams().stop();
    impl_->calls.reset();
    impl_->service.reset();
}
