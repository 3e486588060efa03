// Refusals of calls that do not carry the token: their delays and their log.
#include "monitor/node/daemon/refusals.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "monitor/node/daemon/call_context.h"
#include "monitor/node/daemon/connections.h"
#include "monitor/node/daemon/limits.h"
#include "monitor/node/knv_wire.h"

namespace knvd {

// Checks the token in a call's metadata and, for a refused call, works out how long its answer
// should wait. Refusals are counted by peer address in a table under lock_, and that entry decides
// both the delay and whether a line is logged; the logging itself happens after the lock is given
// up. token_ok only hands the delay back and does not sleep. take_delayed bounds how many refusals
// wait at once, and each success is paired with one delayed_done.
bool refusal_book::token_ok(const grpc::ServerContextBase* ctx, steady::duration& delay) {
    delay = steady::duration::zero();
    const auto& md = ctx->client_metadata();
    auto it = md.find(knv_token_key);
    if (it != md.end() && knv_token_equal(std::string(it->second.data(), it->second.size()), token_)) {
        connection_authenticated(*ctx);   // its connection is kept from now on
        return true;
    }
    const bool without = it == md.end();
    std::string peer = ctx->peer();
    std::string address = peer_address(peer);
    auto now = steady::now();
    int recent = 0;
    long unreported = -1;   // -1: not logged this time
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only a new address can trigger the purge. Entries quiet for longer than refusal_memory
        // go first; if that frees nothing the whole table is emptied, and all counts start over.
        if (refusals_.size() >= max_refusing_peers && !refusals_.count(address)) {
            for (auto p = refusals_.begin(); p != refusals_.end();)
                p = now - p->second.last > refusal_memory ? refusals_.erase(p) : std::next(p);
            if (refusals_.size() >= max_refusing_peers) refusals_.clear();
        }
        refusal& r = refusals_[address];
        if (now - r.last > refusal_memory) r.recent = 0;
        r.last = now;
        recent = ++r.recent;
        auto& kind = without ? r.without : r.wrong;
        if (!kind.reported || now - kind.reported_at >= refusal_memory) {
            unreported = kind.unreported;
            kind.reported = true;
            kind.reported_at = now;
            kind.unreported = 0;
        } else {
            ++kind.unreported;
        }
    }
    if (unreported >= 0) {
        std::fprintf(stderr, "knv-node: refused a client %s: %s", without ? "without a token" : "with a wrong token", peer.c_str());
        if (unreported > 0) std::fprintf(stderr, " (and %ld more from %s in the last minute)", unreported, address.c_str());
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    // 0, 25 ms, 50 ms, ... up to 2 s.
    if (recent > 1) {
        // The cap on the shift keeps the product small: the 2nd refusal gives 25 ms, the 5th 25 *
        // 8 = 200 ms, and from the 9th on 25 * 128 = 3200 ms, cut to 2 s below.
        auto d = std::chrono::milliseconds(25) * (1 << std::min(recent - 2, 7));
        delay = std::min<std::chrono::milliseconds>(d, std::chrono::seconds(2));
    }
    return false;
}

bool refusal_book::take_delayed() {
    // fetch_add returns the count before this call, so concurrent callers cannot share the last
    // place; a failed take undoes its own increment.
    if (delayed_.fetch_add(1) < max_delayed_refusals) return true;
    --delayed_;
    return false;
}

}  // namespace knvd
