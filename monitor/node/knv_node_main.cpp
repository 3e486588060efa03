// knv-node --project FILE.qvp --node NAME [--node NAME...] --listen ADDRESS:PORT
//          --token-file FILE [--tls-cert FILE --tls-key FILE | --insecure]
// Serves the named nodes of the project from their data folders (without
// --node: the folder PAGEWELL_KNV_NODE names) to clients that present the
// token; off loopback only with TLS unless --insecure is given. Prints
// "knv-node: listening on ADDRESS:PORT" once it accepts calls; SIGTERM,
// SIGINT or SIGHUP stop it.
#include <malloc.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/api/qv_servers.h"
#include "monitor/node/knv_client.h"
#include "monitor/node/knv_daemon.h"
#include "platform/signal/stop_signals.h"

int main(int argc, char** argv) {
    // The token and the TLS key are in this process's memory: no core file,
    // and no other process of the same user, may read them.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        std::fprintf(stderr, "knv-node: cannot keep the token out of core dumps: %s\n", std::strerror(errno));
    block_stop_signals();
    // A stream's messages come and go a megabyte at a time: memory freed is
    // kept for the next ones (up to 64 MiB free in an arena) instead of going
    // back to the kernel and faulting in again with every message.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::vector<std::string> args(argv + 1, argv + argc);
    knv_daemon_options options;
    std::string error;
    if (!knv_daemon_parse_args(args, options, error)) {
        std::fprintf(stderr, "knv-node: %s\n", error.c_str());
        std::fprintf(stderr,
                     "usage: knv-node --project FILE.qvp --node NAME [--node NAME...] --listen ADDRESS:PORT "
                     "--token-file FILE [--tls-cert FILE --tls-key FILE | --insecure]\n");
        return 2;
    }
    qv_register_servers();
    for (const auto& notice : options.notices) std::fprintf(stderr, "knv-node: %s\n", notice.c_str());
    if (options.insecure && options.tls_cert.empty())
        std::fprintf(stderr, "knv-node: --insecure: the token and all data cross the network in clear on %s\n", options.listen.c_str());
    std::string listen = options.listen;
    knv_daemon daemon(std::move(options));
    if (!daemon.start(error)) {
        std::fprintf(stderr, "knv-node: %s\n", error.c_str());
        return 1;
    }
    std::string address = listen.substr(0, listen.rfind(':'));
    std::printf("knv-node: listening on %s:%d\n", address.c_str(), daemon.port());
    std::fflush(stdout);
    int sig = wait_for_stop_signal();
    std::fprintf(stderr, "knv-node: stopping on signal %d\n", sig);
    daemon.stop();
    knv_wait_for_grpc_end();
    return 0;
}
