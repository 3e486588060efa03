// gRPC's set-up for the process, and the connections kept between links.
#include "monitor/node/client/channel_pool.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/node/knv_client.h"
#include "monitor/node/knv_listen_address.h"
#include "monitor/node/knv_wire.h"

namespace knvc {

namespace {

// While gRPC is set up: links that end after it (at the process's exit)
// keep their connections to themselves.
std::atomic<bool> g_grpc_up{false};

// Without it the first and the last connection of every run would start and
// stop all of gRPC's threads again. The threads that serve connections live
// while some channel does, so one that is never used (it connects nowhere)
// keeps them between runs.
struct grpc_state {
    grpc_state() {
        knv_no_lock_order_graph();
        // The TLS library's own clean-up at exit must come after gRPC's
        // (exit handlers run in the reverse order of their setting up): its
        // threads free their TLS error state as they end. The library sets
        // its clean-up up with the first part of itself it sets up; the
        // digests are its cheapest, and TLS sets them up anyway. Its
        // configuration and error texts are read when TLS is set up, not for
        // a connection that does without.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        grpc_init();
        idle = grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials());
        g_grpc_up = true;
    }
    ~grpc_state() {
        g_grpc_up = false;
        {
            std::lock_guard<std::mutex> g(lock);
            kept.clear();
        }
        idle.reset();
        grpc_shutdown();
        knv_wait_for_grpc_end();
    }
    static constexpr std::size_t kept_per_daemon = 4;
    std::shared_ptr<grpc::Channel> idle;
    std::mutex lock;
    std::map<std::string, std::vector<std::shared_ptr<grpc::Channel>>> kept;
};

grpc_state& keep_grpc() {
    static grpc_state once;
    return once;
}

}  // namespace

std::string target_for(const std::string& host, int port) {
    std::string p = std::to_string(port);
    if (knv_localhost(host)) return "ipv4:127.0.0.1:" + p;
    if (host.find(':') != std::string::npos) return "ipv6:[" + host + "]:" + p;
    if (host.find_first_not_of("0123456789.") == std::string::npos) return "ipv4:" + host + ":" + p;
    return "dns:///" + host + ":" + p;
}

std::string authority_for(const std::string& host, int port) {
    return knv_localhost(host) ? host + ":" + std::to_string(port) : std::string();
}

std::shared_ptr<grpc::Channel> new_channel(const std::string& target, const std::string& authority,
                                           const std::shared_ptr<grpc::ChannelCredentials>& creds) {
    keep_grpc();
    grpc::ChannelArguments args;
    if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
    // The daemon is reached directly, never through a proxy of the environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A connection of its own for every channel: one that failed before does
    // not keep a later run waiting out its back-off (only connections that
    // are still up are kept for later links).
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Room for the pages the daemon reads ahead.
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
    args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(4 << 20);
    return grpc::CreateCustomChannel(target, creds, args);
}

std::shared_ptr<grpc::Channel> take_channel(const std::string& key) {
    grpc_state& st = keep_grpc();
    std::lock_guard<std::mutex> g(st.lock);
    auto it = st.kept.find(key);
    if (it == st.kept.end()) return nullptr;
    while (!it->second.empty()) {
        std::shared_ptr<grpc::Channel> c = std::move(it->second.back());
        it->second.pop_back();
        if (c->GetState(false) == GRPC_CHANNEL_READY) return c;
    }
    return nullptr;
}

void give_back_channel(const std::string& key, std::shared_ptr<grpc::Channel> c) {
    if (!g_grpc_up || !c || c->GetState(false) != GRPC_CHANNEL_READY) return;
    grpc_state& st = keep_grpc();
    std::lock_guard<std::mutex> g(st.lock);
    auto& v = st.kept[key];
    if (v.size() < grpc_state::kept_per_daemon) v.push_back(std::move(c));
}

}  // namespace knvc

void knv_wait_for_grpc_end() {
    // Connections that went just before still end on gRPC's threads, each
    // holding gRPC up; the last one shuts it down on a thread of its own.
    // The count is read under the lock that shutting down holds, so once it
    // reads 0 every thread of gRPC has ended. A connection that never ends
    // (not one of ours) costs the process 5 s at its end, not a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (grpc_is_initialized() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
