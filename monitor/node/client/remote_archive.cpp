// The archive proxy: a read that continues where the last page ended takes
// the next page of the open stream, which the daemon has read ahead; any
// other read opens a new stream.
#include "monitor/node/client/remote_archive.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitor/api/qv_interfaces.h"
#include "monitor/node/client/page_stream.h"
#include "monitor/node/client/reply_checks.h"
#include "monitor/node/knv_client.h"
#include "monitor/node/knv_wire.h"

namespace knvc {

namespace {

// Inside this file only: the stream gave no page.
constexpr HRESULT E_PENDING = hresult_of(0x8000000Au);

// A null list matches only a stream opened without one, so null and an empty list count as
// different requests. The sizes are compared before std::equal, which reads as many entries from
// the caller's array as the stream was opened with.
bool same_attrs(const knv_arc_attr_list* a, bool has, const std::vector<std::uint8_t>& at, int limit, int reserved) {
    if (!a) return !has;
    if (!has || a->limit != limit || a->reserved != reserved || a->count != static_cast<std::int32_t>(at.size())) return false;
    return std::equal(at.begin(), at.end(), a->attributes);
}

// Order counts here: the same channels listed in another order are a different request and open a
// new stream.
bool same_channels(const knv_arc_channel_list* c, bool has, const std::vector<std::uint16_t>& ch) {
    if (!c) return !has;
    if (!has || c->count != static_cast<std::int32_t>(ch.size())) return false;
    return std::equal(ch.begin(), ch.end(), c->channels);
}

// Holds at most one open stream, together with a copy of the request that opened it. ReadRecords
// compares each call with that copy to tell a continuing read from a new one; the other reads are
// single calls on the link and leave the stream alone.
class remote_archive final : public com_object<IBwRegArchive> {
public:
    explicit remote_archive(link_ptr link) : link_(std::move(link)) {}
    ~remote_archive() override { close_stream(); }

    HRESULT GetTimeRange(knv_time* first, knv_time* last, int* status) override {
        if (!first || !last || !status) return E_POINTER;
        pb::TimeRangeReply rep;
        if (HRESULT hr = link_->call("GetTimeRange", &pb::KnvNode::Stub::GetTimeRange, session_request(link_), rep); FAILED(hr))
            return hr;
        // Both times must convert before status is written; when the second one does not, first
        // has already been filled in.
        if (!knv_from_message(rep.first(), *first) || !knv_from_message(rep.last(), *last)) return E_INVALIDARG;
        *status = rep.status();
        return rep.hr();
    }

    HRESULT GetChannelList(WORD start, int max, int* count, WORD* channels, int* status) override {
        if (!count || !status || (max > 0 && !channels)) return E_POINTER;
        if (max < 0) return E_INVALIDARG;
        *count = 0;
        pb::ChannelListRequest req;
        req.set_session(link_->session);
        req.set_start(start);
        req.set_max(max);
        pb::ChannelListReply rep;
        if (HRESULT hr = link_->call("GetChannelList", &pb::KnvNode::Stub::GetChannelList, req, rep); FAILED(hr)) return hr;
        // Checked before the copy, since the caller's array has room for max entries only.
        if (rep.channels_size() > max)
            return link_->bad_reply(more_than_asked(rep.channels_size(), "channels", max));
        int n = rep.channels_size();
        for (int i = 0; i < n; ++i) {
            // The message's field is wider than a WORD. Without this check 0x10001 would be cut to
            // 1 and pass for another channel; count is still 0 on this return.
            if (rep.channels(i) > 0xFFFF) return E_INVALIDARG;
            channels[i] = static_cast<WORD>(rep.channels(i));
        }
        *count = n;
        *status = rep.status();
        return rep.hr();
    }

    HRESULT ReadRecords(knv_arc_key* start, knv_arc_key* end, std::int32_t a, knv_arc_channel_list* channels,
                        knv_arc_attr_list* attrs, int max, int* count, knv_arc_record* records, int* status) override {
        // Records may be null when max is 0, as no record is then written.
        if (!start || !end || !count || !status || (max > 0 && !records)) return E_POINTER;
        if (max < 0 || (channels && (channels->count < 0 || (channels->count > 0 && !channels->channels))) ||
            (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes))))
            return E_INVALIDARG;
        *count = 0;
        // stream_ is tested first because the saved request means something only while a stream is
        // open. After a full page ending at key K, the next read continues only if it starts at
        // the successor of K and has the same end, max, a, channels and attributes.
        bool continues = stream_ && max == max_ && a == a_ && knv_arc_key_compare(*end, end_) == 0 &&
                         knv_arc_key_compare(*start, next_) == 0 && same_channels(channels, has_channels_, channels_) &&
                         same_attrs(attrs, has_attrs_, attrs_, attr_limit_, attr_reserved_);
        if (HRESULT hr = link_->failed_before(); FAILED(hr)) {
            close_stream();
            return hr;
        }
        // These two refusals leave an open stream as it stands, so a proper continuing read can
        // still follow.
        if (channels && channels->count > knv_max_request_channels) return E_INVALIDARG;
        if (max > knv_max_page) return E_OUTOFMEMORY;
        // A read and the reads that continue it have one deadline together:
        // a daemon that gives page after page for ever does not hold the page for ever.
        if (!continues) read_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(link_->call_seconds);
        if (continues) {
            // E_PENDING stays inside: the caller gets stream_failure_ instead. When the link has
            // not failed, control falls through to a new stream from *start, which equals next_,
            // so no record is skipped or given twice. The deadline is not renewed for this second
            // try.
            HRESULT hr = next_page(max, count, records, status);
            // A stream that broke off (its time ran out, say) is opened anew once.
            if (hr != E_PENDING || FAILED(link_->failure.load())) return hr == E_PENDING ? stream_failure_ : hr;
        }
        // The old stream has to go first: the assignment in open_stream would otherwise build the
        // new one while the old one is still alive.
        close_stream();
        open_stream(start, end, a, channels, attrs, max);
        HRESULT hr = next_page(max, count, records, status);
        return hr == E_PENDING ? stream_failure_ : hr;
    }

    HRESULT ReadValuesAt(knv_time t, knv_time x, int count, WORD* channels, std::int32_t a, knv_arc_attr_list* attrs,
                         knv_arc_record* records, int* status) override {
        if (!status || (count > 0 && (!channels || !records))) return E_POINTER;
        if (count < 0 || count > knv_max_request_channels || (attrs && (attrs->count < 0 || (attrs->count > 0 && !attrs->attributes))))
            return E_INVALIDARG;
        // A failed reply may hold fewer records than channels; those it does not fill stay empty
        // instead of keeping what the caller had there.
        for (int i = 0; i < count; ++i) records[i] = knv_arc_record{};
        pb::ValuesAtRequest req;
        req.set_session(link_->session);
        req.mutable_t()->set_seconds(t.seconds);
        req.mutable_t()->set_milliseconds(t.milliseconds);
        req.mutable_x()->set_seconds(x.seconds);
        req.mutable_x()->set_milliseconds(x.milliseconds);
        for (int i = 0; i < count; ++i) req.add_channels(channels[i]);
        req.set_a(a);
        if (attrs) knv_to_message(*attrs, *req.mutable_attributes());
        pb::ValuesAtReply rep;
        if (HRESULT hr = link_->call("ReadValuesAt", &pb::KnvNode::Stub::ReadValuesAt, req, rep); FAILED(hr)) return hr;
        // For 5 channels, 6 records are refused whatever the result, while 3 are refused only if
        // the reply claims success. This also keeps the loop below inside the caller's array.
        if (rep.records_size() > count || (SUCCEEDED(rep.hr()) && rep.records_size() < count))
            return link_->bad_reply(std::to_string(rep.records_size()) + " values at a time for " + std::to_string(count) +
                                    " channels");
        for (int i = 0; i < rep.records_size(); ++i)
            if (!knv_from_message(rep.records(i), records[i])) return E_INVALIDARG;
        // This check needs the decoded records, which are already in the caller's array, so they
        // are cleared again when the answer is refused.
        if (std::string f = values_at_fault(records, rep.records_size(), channels, attrs, t); !f.empty()) {
            for (int i = 0; i < count; ++i) records[i] = knv_arc_record{};
            return link_->bad_reply(f);
        }
        *status = rep.status();
        return rep.hr();
    }

    HRESULT Reserved7(int, std::int32_t*, int, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved8(int, int, int, int* status) override {
        if (status) *status = 2;
        return E_NOTIMPL;
    }

private:
    // Sends the request and keeps a copy of it for the comparison in ReadRecords. The lists are
    // copied by value, because the caller's arrays need not outlive the call. Their counts and
    // pointers were checked there.
    void open_stream(const knv_arc_key* start, const knv_arc_key* end, std::int32_t a, const knv_arc_channel_list* channels,
                     const knv_arc_attr_list* attrs, int max) {
        pb::ReadRecordsRequest req;
        req.set_session(link_->session);
        knv_to_message(*start, *req.mutable_start());
        knv_to_message(*end, *req.mutable_end());
        req.set_a(a);
        req.set_max(max);
        req.set_compact(true);
        channels_.clear();
        attrs_.clear();
        has_channels_ = channels != nullptr;
        has_attrs_ = attrs != nullptr;
        attr_limit_ = attr_reserved_ = 0;
        if (channels) {
            // A repeated field cannot tell an absent list from an empty one, so the flag carries
            // the difference. The attributes are a message of their own, whose presence shows by
            // itself.
            req.set_has_channels(true);
            channels_.assign(channels->channels, channels->channels + channels->count);
            for (auto c : channels_) req.add_channels(c);
        }
        if (attrs) {
            attrs_.assign(attrs->attributes, attrs->attributes + attrs->count);
            attr_limit_ = attrs->limit;
            attr_reserved_ = attrs->reserved;
            knv_to_message(*attrs, *req.mutable_attributes());
        }
        end_ = *end;
        a_ = a;
        max_ = max;
        next_ = *start;
        // The constructor starts the call without waiting for it, so a failure to open shows up
        // only in next_page.
        stream_ = std::make_unique<page_stream>(*link_, req);
    }

    // The next page of the stream; E_PENDING when the stream gave none
    // (stream_failure_ then holds why).
    HRESULT next_page(int max, int* count, knv_arc_record* records, int* status) {
        // Tested before the stream is asked, so that pages already received are not given after
        // the deadline. With 30 seconds a call and 20 gone since the first read, a continuing read
        // has 10 left.
        if (std::chrono::steady_clock::now() >= read_until_) return read_overdue();
        int n = 0, page_status = 0;
        HRESULT hr = S_OK;
        std::string fault;
        grpc::Status st;
        switch (stream_->next(records, n, hr, page_status, fault, st, read_until_)) {
        case page_stream::got::late: return read_overdue();
        case page_stream::got::fault:
            close_stream();
            return link_->bad_reply(fault);
        case page_stream::got::end: {
            // A stream that broke off on either side is opened anew once; a
            // daemon that is gone fails the node.
            auto code = st.error_code();
            bool broke_off = code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED;
            // Even a good status is a failure here, since a page was asked for and none came. A
            // cancelled or timed-out stream only has its code translated; any other status is
            // reported to the link.
            stream_failure_ = st.ok() ? HR_RPC_CALL_FAILED : broke_off ? knv_status_to_hresult(code) : link_->failed(st);
            stream_.reset();
            return E_PENDING;
        }
        case page_stream::got::page: break;
        }
        *count = n;
        *status = page_status;
        // The daemon goes on after a full page only; so does the stream here.
        if (FAILED(hr) || page_status != 0 || n < max || max == 0 || !knv_key_successor(records[n - 1], next_)) close_stream();
        return hr;
    }

    // Does nothing when no stream is open. Otherwise the destructor of page_stream finishes or
    // cancels the call and drains its queue before this returns.
    void close_stream() { stream_.reset(); }

    // Closing the stream keeps a page that arrives late from being given to a later read.
    HRESULT read_overdue() {
        close_stream();
        return link_->overdue("an archive read");
    }

    link_ptr link_;
    std::unique_ptr<page_stream> stream_;
    // Has a meaning only right after next_page returned E_PENDING.
    HRESULT stream_failure_ = S_OK;
    // Set by a read that opens a stream, and shared by the reads that continue it.
    std::chrono::steady_clock::time_point read_until_{};
    knv_arc_key end_{}, next_{};
    std::int32_t a_ = 0;
    int max_ = 0;
    bool has_channels_ = false, has_attrs_ = false;
    std::vector<std::uint16_t> channels_;
    std::vector<std::uint8_t> attrs_;
    int attr_limit_ = 0, attr_reserved_ = 0;
};

}  // namespace

IUnknown* new_remote_archive(link_ptr link) { return (new remote_archive(std::move(link)))->unknown(); }

}  // namespace knvc
