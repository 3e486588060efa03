// Places for archive streams, the line of those that wait for one, and the
// watch over streams that do not move.
#include "monitor/node/daemon/stream_places.h"

#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/sessions.h"

namespace knvd {

using steady = std::chrono::steady_clock;

stream_places::result stream_places::take(const call_ptr& c, stream_place& p, std::uint64_t& id) {
    id = 0;
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return result::stopping;
    if (take_locked(c.get(), p)) return result::taken;
    id = next_waiting_++;
    // In line before a cancel can look for it there, or a place be granted.
    c->set_stage(call::stage::waiting);
    line_.push_back({id, c, &p});
    return result::in_line;
}

bool stream_places::take_locked(call* c, stream_place& p) {
    if (p.s->streams >= max_session_streams || peer_streams_locked(p.peer) >= max_peer_streams || streams_ >= max_streams)
        return false;
    ++p.s->streams;
    ++peer_streams_[p.peer];
    ++streams_;
    const auto now = steady::now();
    open_[c] = open_stream{&p, now, now};
    p.taken = true;
    return true;
}

int stream_places::peer_streams_locked(const std::string& peer) const {
    auto it = peer_streams_.find(peer);
    return it == peer_streams_.end() ? 0 : it->second;
}

bool stream_places::lets_in_locked(const open_stream& o, const stream_place& w) const {
    const bool same_session = o.place->s == w.s, same_peer = o.place->peer == w.peer;
    return w.s->streams - (same_session ? 1 : 0) < max_session_streams &&
           peer_streams_locked(w.peer) - (same_peer ? 1 : 0) < max_peer_streams && streams_ - 1 < max_streams;
}

// Each stream in line, in order, gets one place that comes free for it: one
// given up already (for a stream that took another since), or else that of
// the stream whose turn is over of the peer that holds the most (the
// oldest of them). A peer's stream makes way only for the streams of its own
// peer, or of a peer that holds fewer: no client is pushed out by one that
// holds more than it does.
void stream_places::give_turns_locked(steady::time_point now) {
    for (auto& [c, o] : open_) o.claimant = 0;
    std::size_t scanned = 0;
    for (const waiting& w : line_) {
        if (++scanned > stream_turn_scan) break;
        open_stream* freed = nullptr;
        for (auto& [c, o] : open_)
            if (o.yielding && !o.claimant && lets_in_locked(o, *w.place)) {
                freed = &o;
                break;
            }
        if (!freed) {
            const int waiter_share = peer_streams_locked(w.place->peer);
            call* ended = nullptr;
            int ended_share = -1;
            for (auto& [c, o] : open_) {
                if (o.yielding || now - o.since < turn_ || !lets_in_locked(o, *w.place)) continue;
                const int share = peer_streams_locked(o.place->peer);
                if (o.place->peer != w.place->peer && share <= waiter_share) continue;
                if (share > ended_share || (share == ended_share && o.since < freed->since)) {
                    ended = c;
                    ended_share = share;
                    freed = &o;
                }
            }
            if (!freed) continue;
            freed->yielding = true;
            ended->context()->TryCancel();
        }
        freed->claimant = w.id;
    }
}

template <class Match>
call_ptr stream_places::leave_line_if(Match match) {
    call_ptr c;
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = line_.begin(); it != line_.end(); ++it)
        if (match(*it)) {
            c = std::move(it->c);
            line_.erase(it);
            break;
        }
    return c;
}

call_ptr stream_places::leave_line(std::uint64_t id) {
    return leave_line_if([id](const waiting& w) { return w.id == id; });
}

call_ptr stream_places::leave_line(const call* c) {
    return leave_line_if([c](const waiting& w) { return w.c.get() == c; });
}

void stream_places::release(call* c, stream_place& p, std::vector<call_ptr>& granted) {
    std::lock_guard<std::mutex> g(lock_);
    if (!p.taken) return;
    p.taken = false;
    --p.s->streams;
    if (--peer_streams_[p.peer] <= 0) peer_streams_.erase(p.peer);
    --streams_;
    std::uint64_t claimant = 0;
    if (auto o = open_.find(c); o != open_.end()) {
        claimant = o->second.claimant;
        open_.erase(o);
    }
    // A place given up for a stream in line goes to it; the rest go in the
    // order the streams came.
    for (auto it = line_.begin(); claimant && it != line_.end(); ++it)
        if (it->id == claimant) {
            if (take_locked(it->c.get(), *it->place)) {
                granted.push_back(std::move(it->c));
                line_.erase(it);
            }
            break;
        }
    for (auto it = line_.begin(); it != line_.end();) {
        if (take_locked(it->c.get(), *it->place)) {
            granted.push_back(std::move(it->c));
            it = line_.erase(it);
        } else {
            ++it;
        }
    }
}

void stream_places::moved(call* c) {
    std::lock_guard<std::mutex> g(lock_);
    if (auto it = open_.find(c); it != open_.end()) it->second.moved = steady::now();
}

bool stream_places::cancel_stalled() {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return false;
    auto now = steady::now();
    for (auto& [c, o] : open_)
        if (now - o.moved > timeout_) c->context()->TryCancel();
    give_turns_locked(now);
    return true;
}

void stream_places::stop() {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
}

}  // namespace knvd
