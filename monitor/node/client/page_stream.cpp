// The stream of archive pages on the client's side, and the checks of each page.
#include "monitor/node/client/page_stream.h"

#include <algorithm>

#include "monitor/node/client/reply_checks.h"
#include "monitor/node/knv_wire.h"

namespace knvc {

page_stream::page_stream(knv_link& link, const pb::ReadRecordsRequest& req) : max_(req.max()), wait_(link.call_seconds) {
    knv_from_message(req.start(), from_);
    knv_from_message(req.end(), end_);
    link.prepare(ctx_, "ReadRecords", stream_seconds);
    // The daemon waits no longer for a place for the stream than this.
    ctx_.AddMetadata(knv_wait_key, std::to_string(wait_));
    reader_ = link.stub->PrepareAsyncReadRecords(&ctx_, req, &cq_);
    reader_->StartCall(tag(op_start));
    starting_ = true;
}

page_stream::~page_stream() {
    // A stream the daemon has ended (after a short page, say) is finished
    // as it stands, without a cancel that it would have to answer.
    if (!done_) settle();
    if (!done_) {
        ctx_.TryCancel();
        // A cancelled call gives back what it was doing at once.
        while (starting_ || reading_) pump(std::chrono::steady_clock::time_point::max());
        if (!finishing_) finish_call();
        while (finishing_) pump(std::chrono::steady_clock::time_point::max());
    }
    cq_.Shutdown();
    void* t = nullptr;
    bool ok = false;
    while (cq_.Next(&t, &ok)) {
    }
}

page_stream::got page_stream::next(knv_arc_record* records, int& count, HRESULT& hr, int& status, std::string& fault,
                                   grpc::Status& final, std::chrono::steady_clock::time_point until) {
    count = 0;
    until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(wait_));
    while (in_message_ >= message_.pages_size()) {
        if (done_) {
            final = final_;
            return got::end;
        }
        if (!reading_ && !finishing_) {
            if (ended_)
                finish_call();
            else
                read_next();
        }
        if (!pump(until)) {
            final = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no page in time");
            return got::late;
        }
        // A message without pages ends the stream, as a broken one does.
        if (!reading_ && !ended_ && message_.pages_size() == 0) {
            final_ = grpc::Status::OK;
            done_ = true;
        }
    }
    const pb::RecordPage& page = message_.pages(in_message_++);
    hr = page.hr();
    status = page.status();
    if (FAILED(hr)) return got::page;
    if (page.count() < 0 || page.count() > max_) {
        fault = "a page of " + more_than_asked(page.count(), "records", max_);
        return got::fault;
    }
    if (!knv_page_get(page, max_, records)) {
        fault = "a page whose fields do not agree with its count";
        return got::fault;
    }
    int n = static_cast<int>(page.count());
    fault = page_fault(records, n, from_, end_);
    if (!fault.empty()) return got::fault;
    // Each page of the stream is read from the key after the last record of the one before.
    if (n > 0) knv_key_successor(records[n - 1], from_);
    count = n;
    return got::page;
}

void page_stream::settle() {
    const auto now = std::chrono::steady_clock::now();
    if (in_message_ < message_.pages_size()) return;   // pages not given yet: the stream goes on
    if (!reading_ && !ended_ && !finishing_) read_next();
    while ((starting_ || reading_) && pump(now)) {
    }
    if (reading_ || !ended_) return;
    if (!finishing_) finish_call();
    while (finishing_ && pump(now)) {
    }
}

void page_stream::read_next() {
    message_.Clear();
    in_message_ = 0;
    reader_->Read(&message_, tag(op_read));
    reading_ = true;
}

void page_stream::finish_call() {
    reader_->Finish(&final_, tag(op_finish));
    finishing_ = true;
}

bool page_stream::pump(std::chrono::steady_clock::time_point until) {
    void* t = nullptr;
    bool ok = false;
    if (until == std::chrono::steady_clock::time_point::max()) {
        if (!cq_.Next(&t, &ok)) return false;
    } else {
        auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        auto deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
        if (cq_.AsyncNext(&t, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
    }
    switch (static_cast<op>(reinterpret_cast<std::intptr_t>(t))) {
    case op_start: starting_ = false; break;
    case op_read:
        reading_ = false;
        if (!ok) ended_ = true;
        break;
    case op_finish:
        finishing_ = false;
        done_ = true;
        break;
    }
    return true;
}

}  // namespace knvc
