// One call of the protocol as the daemon serves it, from the transport's
// first word to its end. Its token is checked before its message is read; a
// refused call is answered after its delay without being read. A request is
// answered on the thread that read it; a stream writes message after
// message, a hold waits for its end. The call owns itself until every
// operation it started came back and the transport is done with it (and is
// held by whatever work for it waits).
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace google::protobuf {
class MessageLite;
}

namespace knvd {

class node_service;
struct method_entry;
struct record_stream;
class call;
using call_ptr = std::shared_ptr<call>;

// A message in the transport's form; false when it cannot be encoded.
bool encode_message(const google::protobuf::MessageLite& m, grpc::ByteBuffer& out);

// Calls the transport may still hand back, for a stop that waits for them.
class call_tally {
public:
    void began();
    void gone();
    void wait_gone();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    int calls_ = 0;
};

class call final {
public:
    enum class stage { reading, working, refused, waiting, streaming, holding };
    enum op { op_new, op_read, op_write, op_finish, op_done, op_count };
    // What comes back from the completion queue: the call and the operation.
    struct tag {
        call* c;
        op what;
    };

    explicit call(node_service& service);

    // Waits on cq for the next call of the transport, which self (this call)
    // then serves; the call owns itself from here on.
    void await(call_ptr self, grpc::AsyncGenericService& generic, grpc::ServerCompletionQueue* cq);
    // One operation came back.
    void event(op what, bool ok);

    grpc::ServerContextBase* context() { return &ctx_; }

    // The request, decoded; false when it is not one, and the call is ended.
    template <class Request>
    bool read_request(Request& r) {
        if (grpc::GenericDeserialize<grpc::ProtoBufferReader, Request>(&in_, &r).ok()) return true;
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a request"));
        return false;
    }
    // Ends the call, once; after the write on its way, if one is.
    void finish(const grpc::Status& st);
    // Answers with one message and ends the call, once.
    void reply(const google::protobuf::MessageLite& m);
    // The handler's answer: its message when st is OK, else st.
    void answer(const grpc::Status& st, const google::protobuf::MessageLite& m) {
        if (st.ok())
            reply(m);
        else
            finish(st);
    }

    // A call that holds a session: answer (when given) says so, and the
    // call then waits for its end. False when the call was cancelled before.
    bool hold(std::uint64_t session, grpc::ByteBuffer* answer);

    // The stream the call writes, once it has one.
    void set_stream(std::shared_ptr<record_stream> s) { stream_ = std::move(s); }
    record_stream* stream() const { return stream_.get(); }
    void set_stage(stage s) {
        std::lock_guard<std::mutex> g(lock_);
        stage_ = s;
    }
    // The call's lock, which guards its stream's state as well; the calls
    // that end in _locked are made under it.
    std::unique_lock<std::mutex> guard() { return std::unique_lock<std::mutex>(lock_); }
    bool finished_locked() const { return finished_; }
    bool cancelled_locked() const { return cancelled_; }
    bool writing_locked() const { return writing_; }
    void stage_locked(stage s) { stage_ = s; }
    // With no write on its way: sends one message.
    void write_locked(grpc::ByteBuffer& bytes);

private:
    void start();
    void read_done(bool ok);
    void write_done(bool ok);
    void cancelled();

    node_service& service_;
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter io_;
    tag tags_[op_count];
    const method_entry* method_ = nullptr;
    grpc::ByteBuffer in_, out_;
    std::mutex lock_;
    bool finished_ = false, cancelled_ = false, writing_ = false, done_ = false;
    std::optional<grpc::Status> deferred_;   // a finish that waits for the write on its way
    int pending_ = 0;                        // operations started that did not come back
    stage stage_ = stage::reading;
    std::uint64_t held_session_ = 0;
    std::shared_ptr<record_stream> stream_;
    call_ptr self_;
};

}  // namespace knvd
