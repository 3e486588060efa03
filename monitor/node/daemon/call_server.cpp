// The completion queue of the daemon's calls and the threads that poll it.
#include "monitor/node/daemon/call_server.h"

#include "monitor/node/daemon/call.h"
#include "monitor/node/daemon/node_service.h"

namespace knvd {

call_server::call_server(node_service& service, grpc::ServerBuilder& builder, unsigned threads)
    : service_(service), threads_(threads) {
    builder.RegisterAsyncGenericService(&generic_);
    cq_ = builder.AddCompletionQueue();
}

void call_server::run() {
    for (int i = 0; i < calls_requested; ++i) request_call();
    for (unsigned i = 0; i < threads_; ++i) pollers_.emplace_back([this] { poll(); });
}

void call_server::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return;
        closed_ = true;
    }
    service_.calls().wait_gone();
    cq_->Shutdown();
    for (auto& t : pollers_) t.join();
    if (pollers_.empty()) {   // never run: what the queue holds goes unread
        void* t;
        bool ok;
        while (cq_->Next(&t, &ok)) {
        }
    }
    pollers_.clear();
}

void call_server::request_call() {
    auto c = std::make_shared<call>(service_);
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return;
    c->await(c, generic_, cq_.get());
}

void call_server::poll() {
    void* t;
    bool ok;
    while (cq_->Next(&t, &ok)) {
        auto* tag = static_cast<call::tag*>(t);
        if (tag->what == call::op_new && ok) request_call();
        tag->c->event(tag->what, ok);
    }
}

}  // namespace knvd
