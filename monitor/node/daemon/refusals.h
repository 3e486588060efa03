// The refusal of calls without the daemon's token, or with another: each
// refusal of a peer address soon after the one before waits longer before it
// is answered, and a peer's refusals are logged once a minute with their count.
#pragma once

#include <grpcpp/server_context.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace knvd {

class refusal_book {
public:
    explicit refusal_book(const std::string& token) : token_(token) {}

    // Whether the call carries the token. A refused call is answered after
    // delay: the peer waits the longer the more it was refused lately.
    bool token_ok(const grpc::ServerContextBase* ctx, std::chrono::steady_clock::duration& delay);

    // A place for one more refusal that waits for its delay; false when
    // max_delayed_refusals wait, and the refusal is answered at once.
    bool take_delayed();
    // A refusal that waited was answered.
    void delayed_done() { --delayed_; }

private:
    struct refusal {
        struct kind {
            bool reported = false;
            std::chrono::steady_clock::time_point reported_at;
            long unreported = 0;
        };
        int recent = 0;
        std::chrono::steady_clock::time_point last;
        kind without, wrong;
    };

    const std::string& token_;
    std::mutex lock_;
    std::unordered_map<std::string, refusal> refusals_;   // by peer address
    std::atomic<int> delayed_{0};
};

}  // namespace knvd
