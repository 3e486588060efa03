/*
 * Turns SIGTERM and SIGINT into bytes on a socket pair kept for the whole process.
 */
#include "platform/signal/stop_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int) {
    char c = 1;
    // Only an async-signal-safe write; a full pipe means a close is already pending.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
}

}  // namespace

int stop_signals_install() {
    // A repeated call keeps the first pair. It must exist before sigaction, because the handler
    // writes to it.
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) return -1;
    return g_pipe[0];
}

void stop_signals_drain() {
    char buf[16];
    // The socket is non-blocking, so read fails once empty instead of hanging.
    while (g_pipe[0] >= 0 && ::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}
