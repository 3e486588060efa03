// Connections as the daemon accepts them: the descriptors' ceiling, the
// drain through a reserve descriptor, and the connections that made no call
// with the token yet (see connections.h).
#include "monitor/node/daemon/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "monitor/node/daemon/limits.h"
#include "monitor/node/daemon/work_threads.h"

namespace knvd {

namespace {

// A peer by its address (IPv4 as IPv4-mapped IPv6) and port.
struct peer_key {
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const peer_key& o) const { return port == o.port && address == o.address; }
};

struct peer_hash {
    std::size_t operator()(const peer_key& k) const {
        std::size_t h = k.port;
        for (unsigned char b : k.address) h = h * 131 + b;
        return h;
    }
};

bool key_of(const sockaddr_storage& a, peer_key& k) {
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        k.address.fill(0);
        k.address[10] = k.address[11] = 0xFF;
        std::memcpy(&k.address[12], &in.sin_addr, 4);
        k.port = ntohs(in.sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        std::memcpy(k.address.data(), &in6.sin6_addr, 16);
        k.port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

// The transport names a peer "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000",
// the brackets (and a zone's %) maybe escaped as in a URI.
bool key_of(const std::string& peer, peer_key& k) {
    const bool v4 = peer.rfind("ipv4:", 0) == 0;
    if (!v4 && peer.rfind("ipv6:", 0) != 0) return false;
    std::string text;
    for (std::size_t i = 5; i < peer.size(); ++i) {
        unsigned escaped = 0;
        const char* hex = peer.data() + i + 1;
        if (peer[i] == '%' && i + 2 < peer.size() && std::from_chars(hex, hex + 2, escaped, 16).ptr == hex + 2) {
            text += static_cast<char>(escaped);
            i += 2;
        } else {
            text += peer[i];
        }
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end || port > 65535) return false;
    std::string host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() >= 2 && host.back() == ']' ? host.size() - 2 : host.size() - 1);
    if (std::size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    sockaddr_storage a{};
    if (v4) {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return false;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return false;
    }
    return key_of(a, k);
}

int system_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The errors of one connection that accept passes on (the listener itself is
// sound): the next connection is taken.
bool passing_error(int e) {
    switch (e) {
    case ECONNABORTED: case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EPERM: case ETIMEDOUT: case ECONNRESET:
        return true;
    default: return false;
    }
}

class connection_control {
public:
    void start(steady::duration timeout) {
        rlimit r{};
        long limit = 1024;
        if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
            if (r.rlim_cur < r.rlim_max) {
                const rlim_t before = r.rlim_cur;
                r.rlim_cur = r.rlim_max;
                if (setrlimit(RLIMIT_NOFILE, &r) == 0) {
                    std::fprintf(stderr, "knv-node: open files: the limit is raised from %llu to %llu\n",
                                 static_cast<unsigned long long>(before), static_cast<unsigned long long>(r.rlim_max));
                    std::fflush(stderr);
                } else {
                    getrlimit(RLIMIT_NOFILE, &r);
                }
            }
            limit = r.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<long>(r.rlim_cur);
        }
        std::lock_guard<std::mutex> g(lock_);
        const long reserve = std::min<long>(descriptor_reserve, limit / 4);
        ceiling_ = static_cast<int>(limit - reserve);
        max_unproven_ = std::min<std::size_t>(max_unproven_connections, static_cast<std::size_t>(ceiling_) / 2);
        timeout_ = timeout;
        if (reserve_fd_ < 0) reserve_fd_ = open_reserve();
        on_.store(true);
    }

    void stop() {
        std::lock_guard<std::mutex> g(lock_);
        on_.store(false);
        forget_all_locked();
        if (reserve_fd_ >= 0) ::close(reserve_fd_);
        reserve_fd_ = -1;
    }

    // The connections that wait to be accepted: a quarter of those the
    // descriptors allow at most. They are taken in one go, and those shut
    // down meanwhile are closed only after: so a burst of them cannot take
    // up the descriptors (a client past it tries again, as TCP does).
    int listen(int fd, int backlog) {
        if (on_.load()) {
            std::lock_guard<std::mutex> g(lock_);
            backlog = std::clamp(ceiling_ / 4, 1, std::max(backlog, 1));
        }
        return static_cast<int>(::syscall(SYS_listen, fd, backlog));
    }

    int accept(int listener, sockaddr* addr, socklen_t* len, int flags) {
        if (!on_.load(std::memory_order_relaxed)) return system_accept4(listener, addr, len, flags);
        for (int passed = 0;; ++passed) {
            sockaddr_storage from{};
            socklen_t n = sizeof from;
            std::unique_lock<std::mutex> g(lock_);
            // Under the lock: no connection is shut down by a descriptor
            // number it had before, once that number is a new connection's.
            const int c = system_accept4(listener, reinterpret_cast<sockaddr*>(&from), &n, flags);
            if (c < 0) {
                const int e = errno;
                if ((e == EMFILE || e == ENFILE) && drain_locked(listener)) continue;
                if (passing_error(e) && passed < 1024) continue;
                // None of these may reach the listener, which would stop:
                // it waits for the next connection instead.
                errno = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || passing_error(e) ? EAGAIN : e;
                return -1;
            }
            // Connections take descriptors up to the ceiling; descriptors
            // are given lowest first, so c is the count of those open.
            if (c >= ceiling_) {
                ::close(c);
                ++refused_;
                continue;
            }
            track_locked(c, from);
            g.unlock();
            if (addr && len) {
                std::memcpy(addr, &from, std::min<socklen_t>(*len, n));
                *len = n;
            }
            return c;
        }
    }

    void authenticated(const grpc::ServerContextBase& ctx) {
        if (unproven_count_.load(std::memory_order_relaxed) == 0) return;
        peer_key k;
        if (!key_of(ctx.peer(), k)) return;
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = by_peer_.find(k); it != by_peer_.end(); it = by_peer_.find(k)) forget_locked(it->second);
    }

    // False once the control stopped.
    bool sweep() {
        std::lock_guard<std::mutex> g(lock_);
        if (!on_.load()) return false;
        if (reserve_fd_ < 0) reserve_fd_ = open_reserve();
        const auto now = steady::now();
        for (auto it = unproven_.begin(); it != unproven_.end();) {
            auto next = std::next(it);
            if (!still_there(*it)) {
                forget_locked(it);
            } else if (now - it->accepted >= timeout_) {
                ::shutdown(it->fd, SHUT_RDWR);
                ++closed_;
                forget_locked(it);
            }
            it = next;
        }
        report_locked(now);
        return true;
    }

    steady::duration tick() {
        std::lock_guard<std::mutex> g(lock_);
        return std::clamp<steady::duration>(timeout_ / 4, std::chrono::milliseconds(100), std::chrono::seconds(1));
    }

private:
    struct tracked {
        int fd;
        peer_key peer;
        dev_t dev;
        ino_t ino;
        steady::time_point accepted;
    };
    using entry = std::list<tracked>::iterator;

    // The descriptors ran out: the reserve makes room to take the next
    // connection and close it. False when none waits, or there is no room.
    bool drain_locked(int listener) {
        if (reserve_fd_ < 0) return false;
        ::close(reserve_fd_);
        const int c = system_accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            ::close(c);
            ++refused_;
        }
        reserve_fd_ = open_reserve();
        return c >= 0;
    }

    void track_locked(int fd, const sockaddr_storage& from) {
        // A descriptor seen before is a connection gone since.
        if (auto it = by_fd_.find(fd); it != by_fd_.end()) forget_locked(it->second);
        peer_key k;
        struct stat st {};
        if (!key_of(from, k) || ::fstat(fd, &st) != 0) return;
        while (unproven_.size() >= max_unproven_ && !unproven_.empty()) {
            // The oldest that made no call with the token makes room.
            if (still_there(unproven_.front())) {
                ::shutdown(unproven_.front().fd, SHUT_RDWR);
                ++closed_;
            }
            forget_locked(unproven_.begin());
        }
        unproven_.push_back(tracked{fd, k, st.st_dev, st.st_ino, steady::now()});
        entry e = std::prev(unproven_.end());
        by_fd_[fd] = e;
        by_peer_.emplace(k, e);
        unproven_count_.store(unproven_.size(), std::memory_order_relaxed);
    }

    // Whether the descriptor is still the connection that was accepted.
    static bool still_there(const tracked& t) {
        struct stat st {};
        return ::fstat(t.fd, &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino;
    }

    void forget_locked(entry e) {
        by_fd_.erase(e->fd);
        for (auto [at, end] = by_peer_.equal_range(e->peer); at != end; ++at)
            if (at->second == e) {
                by_peer_.erase(at);
                break;
            }
        unproven_.erase(e);
        unproven_count_.store(unproven_.size(), std::memory_order_relaxed);
    }

    void forget_all_locked() {
        unproven_.clear();
        by_fd_.clear();
        by_peer_.clear();
        unproven_count_.store(0);
    }

    void report_locked(steady::time_point now) {
        if ((closed_ == 0 && refused_ == 0) || (reported_ && now - reported_at_ < refusal_memory)) return;
        if (closed_ > 0)
            std::fprintf(stderr, "knv-node: closed %ld connections that made no call with the token (past %zu at once, or after %lld s)\n",
                         closed_, max_unproven_, static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(timeout_).count()));
        if (refused_ > 0)
            std::fprintf(stderr, "knv-node: closed %ld connections at once: the open files are near their limit\n", refused_);
        std::fflush(stderr);
        closed_ = refused_ = 0;
        reported_ = true;
        reported_at_ = now;
    }

    std::atomic<bool> on_{false};
    std::mutex lock_;
    int ceiling_ = INT_MAX;
    std::size_t max_unproven_ = max_unproven_connections;
    steady::duration timeout_ = std::chrono::seconds(10);
    int reserve_fd_ = -1;
    std::list<tracked> unproven_;   // oldest first
    std::unordered_map<int, entry> by_fd_;
    // Two connections may have one peer (to two addresses of this host).
    std::unordered_multimap<peer_key, entry, peer_hash> by_peer_;
    std::atomic<std::size_t> unproven_count_{0};
    long closed_ = 0, refused_ = 0;   // since they were last logged
    bool reported_ = false;
    steady::time_point reported_at_;
};

connection_control& control() {
    static connection_control* c = new connection_control;   // lives as long as the transport's threads may accept
    return *c;
}

void watch(timer_thread& timers) {
    timers.at(steady::now() + control().tick(), [&timers] {
        if (control().sweep()) watch(timers);
    });
}

}  // namespace

void start_connection_control(steady::duration timeout) { control().start(timeout); }
void connection_authenticated(const grpc::ServerContextBase& ctx) { control().authenticated(ctx); }
void watch_connections(timer_thread& timers) { watch(timers); }
void stop_connection_control() { control().stop(); }

}  // namespace knvd

// The transport's listener calls these, the program's, rather than the C
// library's.
extern "C" int accept4(int fd, struct sockaddr* __restrict addr, socklen_t* __restrict len, int flags) {
    return knvd::control().accept(fd, addr, len, flags);
}

extern "C" int listen(int fd, int backlog) noexcept { return knvd::control().listen(fd, backlog); }
