// The event log proxy: operations whose answers a reader does not heed go
// with the request that follows them, records given ahead serve the reads
// that resume a read, and every answer is checked before it is given.
#include "monitor/node/client/remote_event_log.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "monitor/event_delivery.h"
#include "monitor/node/client/reply_checks.h"
#include "monitor/node/knv_wire.h"

namespace knvc {

namespace {

class remote_event_log final : public com_object<IqvEventLog, IConnectionPointContainer> {
public:
    remote_event_log(link_ptr link, std::uint64_t id, std::optional<HRESULT> opened)
        : link_(std::move(link)), id_(id), opened_(opened), point_(static_cast<IConnectionPointContainer*>(this), IID_IqvEventClient) {}
    ~remote_event_log() override {
        if (FAILED(link_->failure.load())) return;   // the daemon is not waited for again
        pb::EventLogRequest req = request(pb::EventLogRequest::RELEASE);
        if (!steps()) {
            grpc::ClientContext ctx;
            link_->prepare(ctx, "EventLog", 2);
            pb::EventLogReply2 rep;
            link_->stub->EventLog(&ctx, req, &rep);
            return;
        }
        // Nobody waits for the answer: the release goes, with what waits to
        // go first.
        with_steps(req);
        release_remote_log(link_, std::move(req));
    }

    HRESULT Open(int open) override {
        moved();
        // Any other opening does what it does to a log never opened.
        if (std::optional<HRESULT> opened = std::exchange(opened_, std::nullopt); opened && open == 1) {
            HRESULT failed = link_->failed_before();
            return FAILED(failed) ? failed : *opened;
        }
        // Closing answers at once, to a daemon that takes steps: it goes
        // with the next request.
        if (open == 0 && steps()) return step(pb::EventLogRequest::OPEN, 0, 0);
        auto req = request(pb::EventLogRequest::OPEN);
        req.set_arg(open);
        return run(req);
    }
    HRESULT SetFilter(int a, int enabled, const knv_event_filter* filter) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        kept_.clear();
        auto req = request(pb::EventLogRequest::SET_FILTER);
        req.set_arg(a);
        req.set_arg2(enabled);
        if (filter) {
            req.mutable_filter();
            knv_to_message(*filter, *req.mutable_filter());
        }
        return run(req);
    }
    HRESULT ClearFilter() override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        kept_.clear();
        if (steps()) return step(pb::EventLogRequest::CLEAR_FILTER, 0, 0);
        return run(request(pb::EventLogRequest::CLEAR_FILTER));
    }
    HRESULT SeekBookmark(DWORD id) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        // Resuming at the last record given goes on with the same read.
        if (!(delivered_ && id == last_id_)) moved();
        first_id_ = id;
        if (steps()) return step(pb::EventLogRequest::SEEK_BOOKMARK, 0, id);
        auto req = request(pb::EventLogRequest::SEEK_BOOKMARK);
        req.set_value(id);
        return seek(std::move(req));
    }
    HRESULT SeekFirst() override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        moved();
        if (steps()) return step(pb::EventLogRequest::SEEK_FIRST, 0, 0);
        return seek(request(pb::EventLogRequest::SEEK_FIRST));
    }
    HRESULT SeekLast() override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        moved();
        if (steps()) return step(pb::EventLogRequest::SEEK_LAST, 0, 0);
        return run(request(pb::EventLogRequest::SEEK_LAST));
    }
    HRESULT SeekPosition(int position, int a) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        auto req = request(pb::EventLogRequest::SEEK_POSITION);
        req.set_arg(position);
        req.set_arg2(a);
        moved();
        return run(req);
    }
    HRESULT SeekTime(FILETIME time) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        auto req = request(pb::EventLogRequest::SEEK_TIME);
        req.set_value((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
        moved();
        return run(req);
    }

    HRESULT RequestRecords(int max) override {
        if (HRESULT hr = unopen(); FAILED(hr)) return hr;
        // A read and the reads that resume it have one deadline together.
        if (!reading_) {
            reading_ = true;
            read_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(link_->call_seconds);
        } else if (std::chrono::steady_clock::now() >= read_until_) {
            return link_->overdue("an event log read");
        }
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        if (max > 0 && from_kept(max)) return S_OK;
        kept_.clear();
        auto req = request(pb::EventLogRequest::REQUEST_RECORDS);
        req.set_arg(max);
        // Records beyond max come along for the reads that resume this one.
        int ahead = steps() && (link_->takes & pb::TAKES_LOG_READ_AHEAD) && max > 0 && max < read_ahead_below ? read_ahead_below - max : 0;
        if (ahead > 3 * max) ahead = 3 * max;
        req.set_ahead(ahead);
        if (seek_) {
            req.set_before(seek_->op());
            req.set_value(seek_->value());
            seek_.reset();
        }
        with_steps(req);
        pb::EventLogReply2 rep;
        if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, req, rep); FAILED(hr)) return hr;
        // The daemon's log is past the records it gave beyond max.
        past_ = rep.records_size() > std::max(max, 0);
        if (FAILED(rep.hr()) || !rep.delivered()) return rep.hr();
        if (std::string f = events_fault(rep, max + ahead, first_id_); !f.empty()) return link_->bad_reply(f);
        // Records beyond max are kept for the next reads while the log goes on.
        const int status = rep.status();
        const int given = std::min(rep.records_size(), std::max(max, 0));
        const int decoded = status == 0 ? rep.records_size() : given;
        std::vector<knv_event_record> out(static_cast<std::size_t>(decoded));
        for (int i = 0; i < decoded; ++i)
            if (!knv_from_message(rep.records(i), out[static_cast<std::size_t>(i)])) return E_INVALIDARG;
        kept_.assign(std::make_move_iterator(out.begin() + given), std::make_move_iterator(out.end()));
        out.resize(static_cast<std::size_t>(given));
        give(std::move(out), status);
        return rep.hr();
    }

    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(riid == IID_IqvEventClient)) return CONNECT_E_NOCONNECTION;
        *out = &point_;
        point_.AddRef();
        return S_OK;
    }

private:
    // Reads of fewer records than this ask for the rest of them ahead, so
    // that one call to the daemon serves several reads.
    static constexpr int read_ahead_below = 512;
    static constexpr int max_steps = 8;

    // The log was moved elsewhere than where the last read ended: a new read.
    void moved() {
        reading_ = false;
        delivered_ = false;
        first_id_ = 0;
        kept_.clear();
    }

    // The answer, as the daemon's log would give it, through the caller's messages.
    void give(std::vector<knv_event_record> out, int status) {
        if (!out.empty()) {
            delivered_ = true;
            last_ = out.back();
            last_id_ = last_.id;
            first_id_ = std::uint64_t(last_id_) + 1;
        }
        qv_post_event_answer(com_ptr<IqvEventLog>(static_cast<IqvEventLog*>(this)), point_, std::move(out), status);
    }

    // A read that resumes at the last record given (a seek to its bookmark,
    // then the request) is answered from the records kept, when they make
    // the whole answer: that record, then those that follow it.
    bool from_kept(int max) {
        if (kept_.empty() || !delivered_ || kept_.size() + 1 < static_cast<std::size_t>(max) || steps_.size() != 1 ||
            steps_[0].op() != pb::EventLogRequest::SEEK_BOOKMARK || steps_[0].value() != last_id_)
            return false;
        steps_.clear();
        std::vector<knv_event_record> out;
        out.reserve(static_cast<std::size_t>(max));
        out.push_back(last_);
        const auto take = static_cast<std::ptrdiff_t>(max - 1);
        out.insert(out.end(), kept_.begin(), kept_.begin() + take);
        kept_.erase(kept_.begin(), kept_.begin() + take);
        give(std::move(out), 0);
        return true;
    }

    pb::EventLogRequest request(pb::EventLogRequest::Op op) const { return log_request(link_, id_, op); }

    // A daemon that takes steps gets the operations whose answers a reader
    // does not heed (closing, clearing the filter, seeking) with the request
    // that follows them, in one call; they answer at once. A daemon that
    // takes only a seek with a records request gets just that.
    bool steps() const { return link_->takes & pb::TAKES_LOG_STEPS_FIRST; }
    // A log that the daemon opened ahead, and that is used without an
    // opening, is closed first, as it was before.
    HRESULT unopen() {
        std::optional<HRESULT> opened = std::exchange(opened_, std::nullopt);
        return opened && SUCCEEDED(*opened) ? step(pb::EventLogRequest::OPEN, 0, 0) : S_OK;
    }
    HRESULT step(pb::EventLogRequest::Op op, int arg, std::uint64_t value) {
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        // Those that wait go as a call of their own when one more would pass
        // what a request carries, the seek back from records given ahead
        // among them.
        if (steps_.size() + (past_ ? 1 : 0) == max_steps) {
            pb::EventLogStep last = std::move(steps_.back());
            steps_.pop_back();
            auto req = request(static_cast<pb::EventLogRequest::Op>(last.op()));
            req.set_arg(last.arg());
            req.set_value(last.value());
            pb::EventLogReply2 rep;
            with_steps(req);
            if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, req, rep); FAILED(hr)) return hr;
        }
        pb::EventLogStep& s = steps_.emplace_back();
        s.set_op(op);
        s.set_arg(arg);
        s.set_value(value);
        return S_OK;
    }
    // The steps that wait go first; so does, when the daemon's log is past
    // what the caller was given, a seek to where the caller's read stands.
    void with_steps(pb::EventLogRequest& req) {
        if (past_) {
            pb::EventLogStep* s = req.add_first();
            s->set_op(pb::EventLogRequest::SEEK_BOOKMARK);
            s->set_value(std::uint64_t(last_id_) + 1);
            past_ = false;
        }
        for (pb::EventLogStep& s : steps_) *req.add_first() = std::move(s);
        steps_.clear();
    }

    HRESULT seek(pb::EventLogRequest req) {
        if (!(link_->takes & pb::TAKES_SEEK_WITH_RECORDS)) return run(req);
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) return hr;
        seek_ = std::move(req);
        return S_OK;
    }
    HRESULT run(pb::EventLogRequest req) {
        if (seek_) {
            pb::EventLogRequest waiting = std::move(*seek_);
            seek_.reset();
            pb::EventLogReply2 rep;
            if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, waiting, rep); FAILED(hr)) return hr;
        }
        with_steps(req);
        pb::EventLogReply2 rep;
        if (HRESULT hr = link_->call("EventLog", &pb::KnvNode::Stub::EventLog, req, rep); FAILED(hr)) return hr;
        return rep.hr();
    }

    link_ptr link_;
    std::uint64_t id_;
    std::optional<HRESULT> opened_;   // the daemon opened the log (Open(1)) ahead, and nothing was done to it since
    com_connection_point point_;
    std::optional<pb::EventLogRequest> seek_;   // to a daemon without steps: a seek that waits for the next request
    std::vector<pb::EventLogStep> steps_;       // operations that wait for the next request
    bool reading_ = false;         // records were asked for since the log last moved
    std::chrono::steady_clock::time_point read_until_{};
    bool delivered_ = false;       // and some came
    knv_event_record last_{};      // the last of them
    std::uint32_t last_id_ = 0;    // its id
    std::uint64_t first_id_ = 0;   // the smallest id the next answer may hold
    std::vector<knv_event_record> kept_;   // records the daemon gave beyond the last read, which follow last_
    bool past_ = false;            // the daemon's log is past last_ by records it gave beyond a read
};

}  // namespace

IqvEventLog* new_remote_event_log(link_ptr link, std::uint64_t id, std::optional<HRESULT> opened) {
    return static_cast<IqvEventLog*>(new remote_event_log(std::move(link), id, opened));
}

void release_remote_log(const link_ptr& link, pb::EventLogRequest req) {
    link->send_unheeded<pb::EventLogRequest, pb::EventLogReply2>("EventLog", &pb::KnvNode::Stub::PrepareAsyncEventLog, std::move(req));
}

}  // namespace knvc
