// What a handler learns of its call (its peer and its deadline), and the
// deadline the call's archive reads keep.
#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <string>

#include "monitor/monitor.h"
#include "monitor/node/daemon/limits.h"

namespace knvd {

using steady = std::chrono::steady_clock;

// The address of a peer ("ipv4:127.0.0.1:5000" is at "ipv4:127.0.0.1").
inline std::string peer_address(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

struct call_ctx {
    grpc::ServerContextBase* grpc;
    std::string peer() const { return grpc->peer(); }
    std::string address() const { return peer_address(grpc->peer()); }
    std::chrono::system_clock::time_point deadline() const { return grpc->deadline(); }
};

// The call's deadline on this host's clock, at most longest_call away.
inline steady::time_point call_deadline(const call_ctx& ctx) {
    auto left = ctx.deadline() - std::chrono::system_clock::now();
    auto now = steady::now();
    if (left > longest_call) return now + longest_call;
    return now + std::chrono::duration_cast<steady::duration>(left);
}

// The archive reads of this thread stop at a call's deadline while this
// lives (qv_call_timed_out past it).
class reads_until {
public:
    explicit reads_until(steady::time_point deadline) { qv_set_call_deadline(deadline); }
    ~reads_until() { qv_set_call_deadline(steady::time_point::max()); }
    reads_until(const reads_until&) = delete;
    reads_until& operator=(const reads_until&) = delete;
};

}  // namespace knvd
