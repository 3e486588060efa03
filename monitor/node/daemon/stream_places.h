// The places for archive streams: a session, a peer address and the daemon
// have a few streams open at most; a stream past them waits in line for a
// place, and a stream whose client stopped taking its messages is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/node/daemon/call.h"

namespace knvd {

struct session;

// What a stream holds of the places.
struct stream_place {
    session* s = nullptr;   // its session, which counts its streams
    std::string peer;       // its client's address
    bool taken = false;     // under the places' lock
};

class stream_places {
public:
    explicit stream_places(std::chrono::steady_clock::duration timeout) : timeout_(timeout) {}

    enum class result { taken, in_line, stopping };
    // A place for the stream of c, or else its turn in line (the line's id
    // for it in id); stopping once the daemon stops.
    result take(const call_ptr& c, stream_place& p, std::uint64_t& id);
    // The call that waits in line with id, or c, out of the line; null when
    // it waits no more.
    call_ptr leave_line(std::uint64_t id);
    call_ptr leave_line(const call* c);
    // The place of c's stream goes; the streams in line that find one now
    // are added to granted, to begin once the lock is left.
    void release(call* c, stream_place& p, std::vector<call_ptr>& granted);
    // A message of c's stream went to its client.
    void moved(call* c);
    // Cancels the streams whose clients took no message within the time-out;
    // false once the daemon stops.
    bool cancel_stalled();
    void stop();
    std::chrono::steady_clock::duration timeout() const { return timeout_; }

private:
    struct waiting {
        std::uint64_t id;
        call_ptr c;
        stream_place* place;
    };
    // Under lock_.
    bool take_locked(call* c, stream_place& p);
    template <class Match>
    call_ptr leave_line_if(Match match);

    const std::chrono::steady_clock::duration timeout_;
    std::mutex lock_;
    int streams_ = 0;
    std::map<std::string, int> peer_streams_;
    std::map<call*, std::chrono::steady_clock::time_point> open_;   // and when each last moved
    std::list<waiting> line_;
    std::uint64_t next_waiting_ = 1;
    bool stopping_ = false;
};

}  // namespace knvd
