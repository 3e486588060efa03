// Archive reads as streams of pages. Pages follow one another as fast as
// the client takes them: while one message is on its way the next is read,
// and no more. The first message holds one page, so a short read is
// answered at once; later ones hold more, which saves the cost of a message
// a page. A stream takes a place first (stream_places) and waits for one as
// long as its client waits for its first message.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "monitor/api/qv_records.h"
#include "monitor/node/daemon/call.h"
#include "monitor/node/daemon/call_context.h"
#include "monitor/node/daemon/stream_places.h"
#include "monitor/node/knv_node.pb.h"

namespace knvd {

struct session;
class session_table;
class timer_thread;
class work_pool;

struct record_stream {
    std::shared_ptr<session> s;
    stream_place place;
    pagewell::knv::ReadRecordsRequest req;
    std::vector<std::uint16_t> channel_numbers;
    std::vector<std::uint8_t> attr_numbers;
    knv_arc_channel_list channels{};
    knv_arc_attr_list attrs{};
    knv_arc_key start{}, end{};
    std::int32_t a = 0;
    int max = 0;
    std::vector<knv_arc_record> buf;
    bool more = true;   // the filling worker's alone
    std::size_t pages_per_message = 1;
    // Under the call's lock: a message being filled; the last is filled; the
    // client is gone; messages filled and those handed to the transport (no
    // more than messages_ahead wait for the one on its way); those encoded
    // that wait for their turn, by their place in the stream.
    bool filling = false, ended = false, broken = false;
    std::uint64_t filled = 0, sent = 0;
    std::map<std::uint64_t, grpc::ByteBuffer> ready;
    std::atomic<bool> stop{false};   // the client is gone: no page more is read

    // The next message, its pages each in its wire form: one page at first,
    // then more, up to a number of records. On a transport thread (here) it
    // reads only when the session is free, and false says that it read
    // nothing for that.
    bool fill(const call_ctx& ctx, std::vector<grpc::Slice>& pages, bool here);
};

class record_streams {
public:
    record_streams(session_table& sessions, stream_places& places, work_pool& workers, timer_thread& timers)
        : sessions_(sessions), places_(places), workers_(workers), timers_(timers) {}

    // A ReadRecords call: its stream begins, or waits for a place.
    void open(const call_ptr& c);
    // The call of a stream ended: its place goes to one that waits.
    void ended(call* c);
    // A message of c's stream went (ok) or the client is gone.
    void written(const call_ptr& c, bool ok);
    // A call ended early (its client cancelled it or went): one that waits
    // for a place waits no more.
    void cancelled(call* c);
    // Ends the streams whose clients took no message within the time-out;
    // runs on the timer thread now and then until stop.
    void watch();
    void stop() { places_.stop(); }

private:
    void begin(const call_ptr& c, bool here);
    void fill_next(const call_ptr& c, bool here);
    void encode(const call_ptr& c, std::vector<grpc::Slice>& pages, std::uint64_t place);
    void send_ready(call& c);

    session_table& sessions_;
    stream_places& places_;
    work_pool& workers_;
    timer_thread& timers_;
};

}  // namespace knvd
