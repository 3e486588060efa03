// A client's session of the daemon (the in-process servers of one node and
// the event logs it opened) and the table of sessions with its limits: of the
// daemon, of one peer address, and the idle time after which a session that
// no call holds goes (a held one goes with its call, when its connection does).
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/api/qv_interfaces.h"
#include "platform/com/com.h"

namespace knvd {

// Receives the event log's answers on the thread that asked for them.
class event_sink final : public com_object<IqvEventClient> {
public:
    HRESULT Notify1() override { return S_OK; }
    HRESULT Notify2(int) override { return S_OK; }
    HRESULT Notify3(int) override { return S_OK; }
    HRESULT OnStatus(int status) override;
    HRESULT OnRecords(int, const knv_event_record* recs, int count, int) override;
    void reset();

    bool delivered = false;
    int status = 0;
    std::vector<knv_event_record> records;
};

struct log_entry {
    com_ptr<IqvEventLog> log;
    com_ptr<IConnectionPoint> point;
    event_sink* sink = nullptr;   // owned reference
    DWORD cookie = 0;
    bool filtered = false;        // a filter was set and not cleared since
};

struct session {
    std::mutex lock;
    std::string node;
    com_ptr<IqvKNV> knv;
    com_ptr<IqvChBrowser> browser;
    com_ptr<IqvEventManager> events;
    com_ptr<IBwRegArchive> archive;
    std::map<std::uint64_t, log_entry> logs;
    std::uint64_t next_log = 1;
    std::chrono::steady_clock::time_point used;
    std::string peer;   // the client's address
    bool held = false;  // a call holds it (Hold): it goes when that call ends
    std::atomic<int> streams{0};   // changed under the stream places' lock; a session with one is in use

    void release_log(log_entry& e);
    ~session();
};

// The sessions by their ids, which come from the system's random source.
// Sessions that leave the table are released outside its lock.
class session_table {
public:
    explicit session_table(std::chrono::steady_clock::duration unheld_limit) : unheld_limit_(unheld_limit) {}

    // Makes room for one more session of peer: idle ones that no call holds
    // go; false when the daemon, or the peer, is full of live ones.
    bool room_for(const std::string& peer);
    // Adds a session, its id in id; live sessions are never dropped for it.
    grpc::Status add(const std::shared_ptr<session>& s, std::uint64_t& id);
    // The session of id, marked used; NOT_FOUND when there is none.
    grpc::Status enter(std::uint64_t id, std::shared_ptr<session>& out);
    // Takes the session of id out of the table (null when there is none).
    std::shared_ptr<session> remove(std::uint64_t id);
    // Marks the session held by a call: it goes when that call ends
    // (hold_ended). False when there is no such session.
    bool hold(std::uint64_t id);
    void hold_ended(std::uint64_t id);
    // The sessions that no call holds, unused for the unheld limit, go.
    void sweep();

private:
    // Under lock_.
    std::size_t sessions_of(const std::string& peer) const;
    void take_unused_locked(std::vector<std::shared_ptr<session>>& gone);

    const std::chrono::steady_clock::duration unheld_limit_;
    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<session>> sessions_;
};

}  // namespace knvd
