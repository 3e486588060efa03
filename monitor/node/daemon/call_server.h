// Takes every call of the protocol, before its message is read, on the
// threads that wait on one completion queue and do each call's quick work as
// its operations come back; what may take long goes to the work pool.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace knvd {

class node_service;

class call_server {
public:
    call_server(node_service& service, grpc::ServerBuilder& builder, unsigned threads);
    ~call_server() { stop(); }

    // Once the server is started.
    void run();
    // Once the server is shut down: when its calls are gone (no operation
    // may start on a queue that is shut down), the queue goes.
    void stop();

private:
    // Calls asked for ahead, so that a new call finds one at once.
    static constexpr int calls_requested = 32;

    void request_call();
    void poll();

    node_service& service_;
    unsigned threads_;
    grpc::AsyncGenericService generic_;
    std::unique_ptr<grpc::ServerCompletionQueue> cq_;
    std::mutex lock_;
    bool closed_ = false;
    std::vector<std::thread> pollers_;
};

}  // namespace knvd
