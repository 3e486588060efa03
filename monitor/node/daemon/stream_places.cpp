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
    int& of_peer = peer_streams_[p.peer];
    if (p.s->streams >= max_session_streams || of_peer >= max_peer_streams || streams_ >= max_streams) return false;
    ++p.s->streams;
    ++of_peer;
    ++streams_;
    open_[c] = steady::now();
    p.taken = true;
    return true;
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
    open_.erase(c);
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
    if (auto it = open_.find(c); it != open_.end()) it->second = steady::now();
}

bool stream_places::cancel_stalled() {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return false;
    auto now = steady::now();
    for (auto& [c, last] : open_)
        if (now - last > timeout_) c->context()->TryCancel();
    return true;
}

void stream_places::stop() {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
}

}  // namespace knvd
