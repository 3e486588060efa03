// A server that ends by kill -9: the body runs in a child process of its own
// (the engine with its threads, its agent and print host as children of that
// process), and the test kills it at the moment it chooses. No destructor, no
// handler of the child runs, as when the machine's operator kills the server.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/registry/registry.h"
#include "tests/support/die_with_parent.h"

class killed_server {
public:
    killed_server() = default;
    killed_server(const killed_server&) = delete;
    killed_server& operator=(const killed_server&) = delete;
    ~killed_server() { kill(); }

    // Forks; the child runs body and then waits to be killed.
    bool start(const std::function<void()>& body) {
        // The child opens the store for itself.
        reg_close_hives();
        std::fflush(nullptr);
        pid_ = fork_dying_with_parent();
        if (pid_ == 0) {
            body();
            for (;;) ::pause();
        }
        return pid_ > 0;
    }
    // SIGKILL, then reaped; true when the child was still running.
    bool kill() {
        if (pid_ <= 0) return false;
        int status = 0;
        bool running = ::waitpid(pid_, &status, WNOHANG) == 0;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return running;
    }

private:
    pid_t pid_ = -1;
};
