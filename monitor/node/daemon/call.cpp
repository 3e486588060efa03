// The life of one call: its token, its request, its answers and its end.
#include "monitor/node/daemon/call.h"

#include "monitor/node/daemon/methods.h"
#include "monitor/node/daemon/node_service.h"
#include "monitor/node/daemon/record_streams.h"

namespace knvd {

using grpc::Status;
using grpc::StatusCode;

// Carries one incoming call from its registration on the completion queue to its end. await
// registers it, event receives each finished operation by its tag, start checks the method and the
// token, and read_done passes the request to the method's handler, which answers through reply,
// finish or written messages. lock_ guards the state these share: one write is out at a time, and
// the first ending wins. self_ keeps the call alive until the operations counted in pending_ have
// come back.
bool encode_message(const google::protobuf::MessageLite& m, grpc::ByteBuffer& out) {
    bool own = false;
    return grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(m, &out, &own).ok();
}

void call_tally::began() {
    std::lock_guard<std::mutex> g(lock_);
    ++calls_;
}

void call_tally::gone() {
    std::lock_guard<std::mutex> g(lock_);
    // Notified with the lock held, so a waiter cannot return while notify_all is still running.
    if (--calls_ == 0) wake_.notify_all();
}

void call_tally::wait_gone() {
    std::unique_lock<std::mutex> g(lock_);
    wake_.wait(g, [this] { return calls_ == 0; });
}

call::call(node_service& service) : service_(service), io_(&ctx_) {
    for (int i = 0; i < op_count; ++i) tags_[i] = tag{this, static_cast<op>(i)};
    // gRPC wants this asked for before the call starts, hence in the constructor and not in await.
    ctx_.AsyncNotifyWhenDone(&tags_[op_done]);
}

void call::await(call_ptr self, grpc::AsyncGenericService& generic, grpc::ServerCompletionQueue* cq) {
    self_ = std::move(self);
    // Counted from registration on, so wait_gone also waits for calls that no client has made yet;
    // they come back with ok false when the server stops.
    service_.calls().began();
    generic.RequestCall(&ctx_, &io_, cq, cq, &tags_[op_new]);
}

void call::finish(const Status& st) {
    std::lock_guard<std::mutex> g(lock_);
    if (finished_) return;
    finished_ = true;
    // The status waits until the write is back, and write_done sends it. finished_ is already set,
    // so no further message or status can get in between.
    if (writing_) {
        deferred_ = st;
        return;
    }
    ++pending_;
    io_.Finish(st, &tags_[op_finish]);
}

void call::reply(const google::protobuf::MessageLite& m) {
    grpc::ByteBuffer out;
    if (!encode_message(m, out)) {
        // finish takes lock_ itself, so this has to happen before the lock is taken below.
        finish(Status(StatusCode::INTERNAL, "cannot encode the answer"));
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (finished_ || writing_) return;
    finished_ = true;
    out_.Swap(&out);
    ++pending_;
    io_.WriteAndFinish(out_, grpc::WriteOptions(), Status::OK, &tags_[op_finish]);
}

// The caller holds lock_ and has made sure that the call is not finished and no write is out.
void call::write_locked(grpc::ByteBuffer& bytes) {
    writing_ = true;
    out_.Swap(&bytes);
    ++pending_;
    io_.Write(out_, &tags_[op_write]);
}

bool call::hold(std::uint64_t session, grpc::ByteBuffer* answer) {
    std::lock_guard<std::mutex> g(lock_);
    held_session_ = session;
    stage_ = stage::holding;
    // The stage is set and cancelled_ read under one lock. Either cancelled() finds the holding
    // stage and ends the hold, or it ran earlier and false tells the caller that it will not.
    if (cancelled_) return false;
    if (!finished_ && !writing_ && answer) write_locked(*answer);
    return true;
}

void call::event(op what, bool ok) {
    switch (what) {
    case op_new:
        if (!ok) {   // the server stops: this call never came
            service_.calls().gone();
            self_.reset();
            return;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            pending_ = 1;   // the end of the call
        }
        start();
        return;
    case op_read: read_done(ok); break;
    case op_write: write_done(ok); break;
    case op_finish: break;
    case op_done:
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        // gRPC gives a valid answer here only after the done tag has arrived.
        if (ctx_.IsCancelled()) cancelled();
        break;
    default: return;
    }
    bool gone = false;
    {
        // Counted down only after the handling above, so operations started there are already
        // included. When a handler replies at once, the count goes 1, 2 with the read, 3 with the
        // reply, then back to 0.
        std::lock_guard<std::mutex> g(lock_);
        // Done when the transport is, and every operation started came back.
        gone = --pending_ == 0 && done_ && finished_;
    }
    if (!gone) return;
    if (stream_) service_.streams().ended(this);
    call_ptr keep = std::move(self_);   // the last reference may go with this
    service_.calls().gone();
}

void call::start() {
    method_ = find_method(ctx_.method());
    if (!method_) {
        finish(Status(StatusCode::UNIMPLEMENTED, "no such method"));
        return;
    }
    steady::duration delay;
    refusal_book& refusals = service_.refusals();
    // The token is checked before the request is read, so a refused call never gets as far as its
    // message.
    if (!refusals.token_ok(&ctx_, delay)) {
        const Status refused(StatusCode::UNAUTHENTICATED, "token refused");
        set_stage(stage::refused);
        // A refusal is answered late only while the book has room for another delayed one;
        // otherwise it goes out at once.
        if (delay <= steady::duration::zero() || !refusals.take_delayed()) {
            finish(refused);
            return;
        }
        // The timer holds a reference to the call. If the client cancels first, the finish here
        // finds the call finished and does nothing, but the place in the book is still given back.
        service_.timers().at(steady::now() + delay, [self = self_, refused, &refusals] {
            refusals.delayed_done();
            self->finish(refused);
        });
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    ++pending_;
    io_.Read(&in_, &tags_[op_read]);
}

void call::read_done(bool ok) {
    if (!ok) {
        finish(Status(StatusCode::CANCELLED, "no request"));
        return;
    }
    // The limit is the method's own, and is applied before the handler sees the bytes.
    if (in_.Length() > method_->max_request) {
        finish(Status(StatusCode::RESOURCE_EXHAUSTED, "the request is larger than any of its kind"));
        return;
    }
    set_stage(stage::working);
    method_->run(service_, self_);
}

void call::write_done(bool ok) {
    bool streaming = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        writing_ = false;
        if (deferred_) {
            ++pending_;
            io_.Finish(*deferred_, &tags_[op_finish]);
            deferred_.reset();
            return;
        }
        // Read under the lock, but the streams are told after it is released.
        streaming = stream_ && stage_ == stage::streaming;
    }
    if (streaming) service_.streams().written(self_, ok);
}

void call::cancelled() {
    stage s;
    std::uint64_t held = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        cancelled_ = true;
        s = stage_;
        held = held_session_;
        if (stream_) stream_->stop = true;
    }
    // Acts on the copied stage with the lock free, since finish takes it again.
    switch (s) {
    case stage::refused: finish(Status(StatusCode::CANCELLED, "cancelled")); break;
    case stage::waiting: service_.streams().cancelled(this); break;
    case stage::holding:
        service_.sessions().hold_ended(held);
        finish(Status(StatusCode::CANCELLED, "the session ended"));
        break;
    default: break;   // a read, a handler or a write in progress ends it
    }
}

}  // namespace knvd
