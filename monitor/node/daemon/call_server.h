// Takes every call of the protocol, before its message is read, on one
// completion queue a transport thread: each thread polls its own queue,
// asks for the calls that queue serves, and does each of its calls' quick
// work as its operations come back. A call stays on the queue that took it,
// so its operations never pass between threads; what may take long goes to
// the work pool.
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
    // threads queues, each with its thread (at least one).
    call_server(node_service& service, grpc::ServerBuilder& builder, unsigned threads);
    ~call_server() { stop(); }

    // Once the server is started.
    void run();
    // Once the server is shut down: when its calls are gone (no operation
    // may start on a queue that is shut down), the queues go.
    void stop();

private:
    // Calls each queue asks for ahead, so that a new call finds one at once.
    static constexpr int calls_requested = 32;

    void request_call(grpc::ServerCompletionQueue* cq);
    void poll(grpc::ServerCompletionQueue* cq);

    node_service& service_;
    grpc::AsyncGenericService generic_;
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
    std::mutex lock_;
    bool closed_ = false;
    std::vector<std::thread> pollers_;
};

}  // namespace knvd
