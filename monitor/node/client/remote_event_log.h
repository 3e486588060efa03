// The event log of a remote node: its operations go to the daemon, as few
// calls as a reader's pattern allows, and its answers reach the caller
// through the caller's messages as the node's own log gives them.
#pragma once

#include <cstdint>
#include <optional>

#include "monitor/api/qv_interfaces.h"
#include "monitor/node/client/link.h"

namespace knvc {

// A new proxy of the daemon's log id (one reference). opened: what the log's
// Open(1) answered when the daemon opened it with the event connection.
IqvEventLog* new_remote_event_log(link_ptr link, std::uint64_t id, std::optional<HRESULT> opened);

// Releases a log on the daemon without waiting for the answer.
void release_remote_log(const link_ptr& link, pb::EventLogRequest req);

}  // namespace knvc
