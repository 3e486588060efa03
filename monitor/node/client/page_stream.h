// The daemon's stream of archive pages. It is read on the caller's thread, a
// message when the caller wants a page the last one did not hold, and each
// page is decoded straight into the caller's records: no thread, queue or
// copy a stream. The daemon reads ahead meanwhile, and the transport holds
// what it sent until it is read.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "monitor/api/qv_records.h"
#include "monitor/node/client/link.h"

namespace knvc {

class page_stream {
public:
    page_stream(knv_link& link, const pb::ReadRecordsRequest& req);
    ~page_stream();
    page_stream(const page_stream&) = delete;
    page_stream& operator=(const page_stream&) = delete;

    enum class got { page, fault, end, late };

    // The next page, checked, into records (room for the max the stream was
    // opened with): its count, hr and status. Waits a call's time at most for
    // a message, and no longer than until. A page that cannot be trusted
    // gives its reason in fault; the end of the stream its status in final.
    got next(knv_arc_record* records, int& count, HRESULT& hr, int& status, std::string& fault, grpc::Status& final,
             std::chrono::steady_clock::time_point until);

private:
    enum op : std::intptr_t { op_start = 1, op_read, op_finish };

    // Takes what has come without waiting for more: the end of the stream
    // and its status when they are here; done_ then.
    void settle();
    // Asks for the next message, or for the stream's status.
    void read_next();
    void finish_call();
    static void* tag(op o) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(o)); }
    // One completion of the call, waited for until then; false when none came.
    bool pump(std::chrono::steady_clock::time_point until);

    static constexpr int stream_seconds = 24 * 3600;
    const int max_;
    const int wait_;
    knv_arc_key end_{};
    knv_arc_key from_{};   // the key the next page is read from
    grpc::CompletionQueue cq_;
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientAsyncReader<pb::RecordPages>> reader_;
    pb::RecordPages message_;
    int in_message_ = 0;   // pages of message_ given
    bool starting_ = false, reading_ = false, finishing_ = false;
    bool ended_ = false;   // the stream has no more messages
    bool done_ = false;    // and its status came
    grpc::Status final_;
};

}  // namespace knvc
