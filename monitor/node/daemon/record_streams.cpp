// Archive streams: a stream's messages are read, encoded and sent one after
// another on one thread of the pool, as a hand-over between threads for each
// message cost more than the encoding it would spread.
#include "monitor/node/daemon/record_streams.h"

#include <grpc/slice.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/sessions.h"
#include "monitor/node/daemon/work_threads.h"
#include "monitor/node/knv_wire.h"
#include "platform/setting/setting.h"

namespace knvd {

namespace pb = pagewell::knv;
using grpc::Status;
using grpc::StatusCode;

namespace {

// How long a stream may wait for a place: a little less than its client
// waits for its first message, never past its deadline.
steady::duration place_wait(const call_ctx& ctx) {
    steady::duration wait = stream_slot_wait;
    const auto& md = ctx.grpc->client_metadata();
    if (auto it = md.find(knv_wait_key); it != md.end()) {
        if (int seconds = 0; setting_from_text(number_setting<int>{knv_wait_key, 1, 3600, "seconds"},
                                               {it->second.data(), it->second.size()}, setting_junk::refuse, seconds))
            wait = std::chrono::milliseconds(seconds * 900);
    }
    auto left = std::chrono::duration_cast<steady::duration>(ctx.deadline() - std::chrono::system_clock::now());
    return std::max(steady::duration::zero(), std::min({wait, left, steady::duration(longest_call)}));
}

}  // namespace

bool record_stream::fill(const call_ctx& ctx, std::vector<grpc::Slice>& pages, bool here) {
    std::size_t records = 0;
    // Each message's reads have a call's time, and no more than the stream's.
    reads_until deadline(call_deadline(ctx));
    while (more && !stop && pages.size() < pages_per_message && records < message_records) {
        int n = 0, status = 0;
        HRESULT hr;
        {
            std::unique_lock<std::mutex> g(s->lock, std::defer_lock);
            if (!here)
                g.lock();
            else if (!g.try_lock())
                return false;
            hr = s->archive ? s->archive->ReadRecords(&start, &end, a, req.has_channels() ? &channels : nullptr,
                                                      req.has_attributes() ? &attrs : nullptr, max, &n, buf.data(), &status)
                            : E_UNEXPECTED;
        }
        if (n < 0 || n > max || FAILED(hr)) n = 0;
        // Each page goes in the message's wire form straight into a slice of its own.
        const knv_page_entry entry(buf.data(), n, hr, status, req.compact());
        grpc_slice slice = grpc_slice_malloc(entry.size());
        entry.write(GRPC_SLICE_START_PTR(slice));
        pages.emplace_back(slice, grpc::Slice::STEAL_REF);
        records += static_cast<std::size_t>(n);
        more = SUCCEEDED(hr) && status == 0 && n == max && max > 0 && knv_key_successor(buf[n - 1], start);
    }
    pages_per_message = std::min<std::size_t>(pages_per_message * 8, 128);
    return true;
}

void record_streams::open(const call_ptr& c) {
    auto st = std::make_shared<record_stream>();
    if (!c->read_request(st->req)) return;
    call_ctx ctx{c->context()};
    if (Status e = sessions_.enter(st->req.session(), st->s); !e.ok()) return c->finish(e);
    const pb::ReadRecordsRequest& req = st->req;
    auto failed = [&](HRESULT hr) {
        pb::RecordPages pages;
        pages.add_pages()->set_hr(hr);
        c->reply(pages);
    };
    if (req.channels_size() > knv_max_request_channels || !knv_channels_from_message(req.channels(), st->channel_numbers) ||
        !knv_attr_list_from_message(req.attributes(), st->attr_numbers, st->attrs) || !knv_from_message(req.start(), st->start) ||
        !knv_from_message(req.end(), st->end) || !knv_fit(req.a(), st->a) || !knv_fit(req.max(), st->max))
        return failed(req.max() > knv_max_page && knv_fit(req.max(), st->max) ? E_OUTOFMEMORY : E_INVALIDARG);
    st->channels = knv_arc_channel_list{static_cast<std::int32_t>(st->channel_numbers.size()), st->channel_numbers.data()};
    if (st->max > knv_max_page) return failed(E_OUTOFMEMORY);
    st->buf.resize(static_cast<std::size_t>(st->max > 0 ? st->max : 1));
    st->place.s = st->s.get();
    st->place.peer = ctx.address();
    const steady::duration wait = place_wait(ctx);
    c->set_stream(st);
    std::uint64_t id = 0;
    switch (places_.take(c, st->place, id)) {
    case stream_places::result::stopping: return c->finish(Status(StatusCode::UNAVAILABLE, "the daemon stops"));
    case stream_places::result::taken: return begin(c, true);
    case stream_places::result::in_line: break;
    }
    // Refused once its wait is over, if no place came.
    timers_.at(steady::now() + wait, [this, id] {
        if (call_ptr late = places_.leave_line(id)) late->finish(Status(StatusCode::RESOURCE_EXHAUSTED, "too many archive streams"));
    });
}

void record_streams::begin(const call_ptr& c, bool here) {
    {
        auto g = c->guard();
        if (c->finished_locked()) return;
        if (c->cancelled_locked()) {   // gone while it waited for its place
            g.unlock();
            c->finish(Status(StatusCode::CANCELLED, "cancelled"));
            return;
        }
        c->stage_locked(call::stage::streaming);
        c->stream()->filling = true;
    }
    fill_next(c, here);
}

// Fills message after message while fewer than messages_ahead wait for the
// one on its way; each is encoded and sent on the same worker before the
// next is filled. On a transport thread (here) only the first message of
// a stream is filled, which holds one page, and it is encoded and sent at
// once: the rest goes on on the workers.
void record_streams::fill_next(const call_ptr& c, bool here) {
    record_stream& st = *c->stream();
    call_ctx ctx{c->context()};
    for (;;) {
        std::vector<grpc::Slice> pages;
        if (!st.fill(ctx, pages, here)) {   // the session is busy: a worker waits for it
            workers_.post([this, c] { fill_next(c, false); });
            return;
        }
        std::uint64_t place = 0;
        bool go_on = false;
        {
            auto g = c->guard();
            st.filling = false;
            st.ended = !st.more;
            if (c->finished_locked()) return;
            if (c->cancelled_locked() || st.broken) {
                g.unlock();
                c->finish(Status(StatusCode::CANCELLED, "the stream ended"));
                return;
            }
            place = st.filled++;
            go_on = !st.ended && st.filled - st.sent < messages_ahead;
            st.filling = go_on;
        }
        if (here) {
            if (go_on) workers_.post([this, c] { fill_next(c, false); });
            encode(c, pages, place);
            return;
        }
        encode(c, pages, place);
        if (!go_on) return;
    }
}

// A message of its pages' entries, sent in its turn.
void record_streams::encode(const call_ptr& c, std::vector<grpc::Slice>& pages, std::uint64_t place) {
    if (pages.empty()) pages.emplace_back();   // a message of no pages
    grpc::ByteBuffer bytes(pages.data(), pages.size());
    auto g = c->guard();
    if (c->finished_locked()) return;
    if (c->cancelled_locked() || c->stream()->broken) {
        g.unlock();
        c->finish(Status(StatusCode::CANCELLED, "the stream ended"));
        return;
    }
    c->stream()->ready.emplace(place, std::move(bytes));
    send_ready(*c);
}

// Under the call's lock: the next message goes when it is encoded and the
// one before is on its way no more.
void record_streams::send_ready(call& c) {
    record_stream& st = *c.stream();
    if (c.writing_locked() || st.ready.empty() || st.ready.begin()->first != st.sent) return;
    c.write_locked(st.ready.begin()->second);
    st.ready.erase(st.ready.begin());
    ++st.sent;
}

void record_streams::cancelled(call* c) {
    if (call_ptr waited = places_.leave_line(c)) waited->finish(Status(StatusCode::CANCELLED, "cancelled"));
}

void record_streams::ended(call* c) {
    std::vector<call_ptr> granted;
    places_.release(c, c->stream()->place, granted);
    for (auto& w : granted) workers_.post([this, w] { begin(w, false); });
}

void record_streams::written(const call_ptr& c, bool ok) {
    if (ok) places_.moved(c.get());
    record_stream& st = *c->stream();
    auto g = c->guard();
    if (c->finished_locked()) return;
    if (!ok) {
        st.broken = true;
        st.stop = true;
        if (st.filling || st.filled != st.sent + st.ready.size()) return;   // the worker that fills or encodes ends it
        g.unlock();
        c->finish(Status(StatusCode::CANCELLED, "the client is gone"));
        return;
    }
    send_ready(*c);
    if (!st.ended && !st.filling && st.filled - st.sent < messages_ahead) {
        st.filling = true;
        g.unlock();
        workers_.post([this, c] { fill_next(c, false); });
        return;
    }
    if (st.ended && !st.filling && !c->writing_locked() && st.sent == st.filled) {
        g.unlock();
        c->finish(Status::OK);
    }
}

void record_streams::watch() {
    auto tick = std::min<steady::duration>(places_.timeout() / 4, std::chrono::seconds(1));
    timers_.at(steady::now() + tick, [this] {
        if (places_.cancel_stalled()) watch();
    });
}

}  // namespace knvd
