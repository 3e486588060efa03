// Sessions of the daemon: their event logs and their table.
#include "monitor/node/daemon/sessions.h"

#include <sys/random.h>

#include <cerrno>

#include "monitor/node/daemon/limits.h"

namespace knvd {

using grpc::Status;
using grpc::StatusCode;
using steady = std::chrono::steady_clock;

// Collects the event log's answers in a sink and keeps the daemon's sessions in a table by random
// id. A session enters the table by add, is looked up by enter, and leaves by remove, hold_ended
// or the idle sweep. The table's lock covers the map, not the work done on a session: callers get
// a shared_ptr, so a session taken out lives until its last user lets go, and its destructor then
// releases its logs.
HRESULT event_sink::OnStatus(int status) {
    delivered = true;
    this->status = status;
    records.clear();
    return S_OK;
}

// The records are copied, so they outlast the call. A null recs or a count of zero or less still
// counts as delivered, with an empty list.
HRESULT event_sink::OnRecords(int, const knv_event_record* recs, int count, int) {
    delivered = true;
    status = 0;
    records.clear();
    if (recs && count > 0) records.assign(recs, recs + count);
    return S_OK;
}

void event_sink::reset() {
    delivered = false;
    status = 0;
    records.clear();
}

void session::release_log(log_entry& e) {
    // The connection is undone before the sink's reference is given up. Clearing the pointers
    // makes a second call on the same entry do nothing.
    if (e.point && e.cookie) e.point->Unadvise(e.cookie);
    e.point.reset();
    e.log.reset();
    if (e.sink) e.sink->Release();
    e.sink = nullptr;
}

session::~session() {
    for (auto& l : logs) release_log(l.second);
}

void session_table::take_unused_locked(std::vector<std::shared_ptr<session>>& gone) {
    auto now = steady::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const session& s = *it->second;
        if (!s.held && s.streams.load() == 0 && now - s.used > unheld_limit_) {
            // Moved out before the erase, so erasing the entry destroys no session while the lock
            // is held.
            gone.push_back(std::move(it->second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

bool session_table::room_for(const std::string& peer) {
    // Declared before the guard: locals are destroyed in reverse order, so the mutex is unlocked
    // before these sessions go.
    std::vector<std::shared_ptr<session>> gone;   // released outside the lock
    std::lock_guard<std::mutex> g(lock_);
    take_unused_locked(gone);
    // The answer holds only until the lock is given up, which is why add checks both limits again.
    return sessions_.size() < max_sessions && sessions_of(peer) < max_peer_sessions;
}

void session_table::sweep() {
    std::vector<std::shared_ptr<session>> gone;   // released outside the lock
    std::lock_guard<std::mutex> g(lock_);
    take_unused_locked(gone);
}

Status session_table::add(const std::shared_ptr<session>& s, std::uint64_t& id) {
    id = 0;
    std::lock_guard<std::mutex> g(lock_);
    // Live sessions are never dropped for a new one.
    if (sessions_.size() >= max_sessions || sessions_of(s->peer) >= max_peer_sessions)
        return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
    do {
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
            // continue jumps to the loop's condition, and id is then still 0 or an id already in
            // use, so another draw follows.
            if (errno == EINTR) continue;
            return Status(StatusCode::INTERNAL, "no random source");
        }
    } while (id == 0 || sessions_.count(id));
    sessions_[id] = s;
    return Status::OK;
}

Status session_table::enter(std::uint64_t id, std::shared_ptr<session>& out) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Status(StatusCode::NOT_FOUND, "no such session");
    it->second->used = steady::now();
    out = it->second;
    return Status::OK;
}

std::shared_ptr<session> session_table::remove(std::uint64_t id) {
    std::shared_ptr<session> s;
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
        s = std::move(it->second);
        sessions_.erase(it);
    }
    return s;
}

bool session_table::hold(std::uint64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    it->second->held = true;
    return true;
}

void session_table::hold_ended(std::uint64_t id) {
    std::shared_ptr<session> s;   // released outside the lock
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    // Does nothing when the session has already left the table, by remove for instance.
    if (it != sessions_.end() && it->second->held) {
        s = it->second;
        sessions_.erase(it);
    }
}

// Walks the whole table, adding 1 for each match. The caller must already hold lock_, which is not
// recursive.
std::size_t session_table::sessions_of(const std::string& peer) const {
    std::size_t n = 0;
    for (auto& [id, s] : sessions_) n += s->peer == peer;
    return n;
}

}  // namespace knvd
