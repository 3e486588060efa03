// The completion queues of the daemon's calls and the threads that poll them.
#include "monitor/node/daemon/call_server.h"

#include <algorithm>

#include "monitor/node/daemon/call.h"
#include "monitor/node/daemon/node_service.h"

namespace knvd {

call_server::call_server(node_service& service, grpc::ServerBuilder& builder, unsigned threads) : service_(service) {
    builder.RegisterAsyncGenericService(&generic_);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) queues_.push_back(builder.AddCompletionQueue());
}

void call_server::run() {
    for (auto& q : queues_) {
        for (int i = 0; i < calls_requested; ++i) request_call(q.get());
        pollers_.emplace_back([this, cq = q.get()] { poll(cq); });
    }
}

void call_server::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return;
        closed_ = true;
    }
    service_.calls().wait_gone();
    for (auto& q : queues_) q->Shutdown();
    for (auto& t : pollers_) t.join();
    if (pollers_.empty()) {   // never run: what the queues hold goes unread
        void* t;
        bool ok;
        for (auto& q : queues_)
            while (q->Next(&t, &ok)) {
            }
    }
    pollers_.clear();
}

void call_server::request_call(grpc::ServerCompletionQueue* cq) {
    auto c = std::make_shared<call>(service_);
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return;
    c->await(c, generic_, cq);
}

void call_server::poll(grpc::ServerCompletionQueue* cq) {
    void* t;
    bool ok;
    while (cq->Next(&t, &ok)) {
        auto* tag = static_cast<call::tag*>(t);
        // The queue that took a call asks for the next one.
        if (tag->what == call::op_new && ok) request_call(cq);
        tag->c->event(tag->what, ok);
    }
}

}  // namespace knvd
