// The places for archive streams: a session, a peer address and the daemon
// have a few streams open at most; a stream past them waits in line for a
// place, and a stream whose client stopped taking its messages is ended.
// Places go to the streams in line in the order they came, the first that
// the limits let in first; a stream that has held its place for its turn
// gives it up to one that waits (it is ended, and a client of ours opens it
// again from where it was, behind those that waited), so that no client
// holds the places for long while others wait.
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
    stream_places(std::chrono::steady_clock::duration timeout, std::chrono::steady_clock::duration turn)
        : timeout_(timeout), turn_(turn) {}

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
    // Cancels the streams whose clients took no message within the time-out,
    // and those whose turn is over that a stream in line waits for; false
    // once the daemon stops.
    bool cancel_stalled();
    void stop();
    std::chrono::steady_clock::duration timeout() const { return timeout_; }

private:
    struct waiting {
        std::uint64_t id;
        call_ptr c;
        stream_place* place;
    };
    struct open_stream {
        stream_place* place;
        std::chrono::steady_clock::time_point since, moved;   // when it took its place, and last moved
        bool yielding = false;       // cancelled for a stream in line: its place comes free
        std::uint64_t claimant = 0;  // the stream in line it comes free for (line id)
    };
    // Under lock_.
    bool take_locked(call* c, stream_place& p);
    int peer_streams_locked(const std::string& peer) const;
    // Whether the end of o would let the stream of w in.
    bool lets_in_locked(const open_stream& o, const stream_place& w) const;
    void give_turns_locked(std::chrono::steady_clock::time_point now);
    template <class Match>
    call_ptr leave_line_if(Match match);

    const std::chrono::steady_clock::duration timeout_, turn_;
    std::mutex lock_;
    int streams_ = 0;
    std::map<std::string, int> peer_streams_;
    std::map<call*, open_stream> open_;
    std::list<waiting> line_;   // in the order they came
    std::uint64_t next_waiting_ = 1;
    bool stopping_ = false;
};

}  // namespace knvd
