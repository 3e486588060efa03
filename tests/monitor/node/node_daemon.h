// Node daemons (knv-node) on loopback addresses for tests: started on a free
// port, read from their "listening" line, stopped or killed.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/die_with_parent.h"

struct node_daemon {
    pid_t pid = -1;
    int port = 0;
    // The daemon's limit of open files (soft, hard) when set.
    rlimit open_files{0, 0};
    // In a user namespace of its own, which this process owns: the daemon
    // makes itself not dumpable, and this lets a test of the same user read
    // its descriptors in /proc (and trace it) all the same. Where no such
    // namespace can be made, the daemon runs without one.
    bool own_user_namespace = false;
    // The program started: this build's knv-node unless set.
    std::string program = KNV_NODE_PATH;

    // Starts knv-node with the arguments; its stderr goes to log_file. False
    // when it did not say within 20 s that it listens.
    bool start(const std::vector<std::string>& args, const std::string& log_file) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid = fork_dying_with_parent();
        if (pid == 0) {
            dup2(out[1], 1);
            int err = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) dup2(err, 2);
            if (open_files.rlim_max > 0 && setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(126);
            if (own_user_namespace) enter_own_user_namespace();
            std::vector<char*> argv;
            std::string exe = program;
            argv.push_back(exe.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c[256];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        std::size_t colon = line.rfind(':');
        if (line.find("listening on ") == std::string::npos || colon == std::string::npos) {
            kill_now();
            return false;
        }
        port = std::stoi(line.substr(colon + 1));
        return true;
    }
    // Starts a daemon of one node of project on 127.0.0.1 with a token of its
    // own in folder, and points this process's client at it (token file and
    // port), as a client of a remote node is set up.
    bool start_for_client(const std::string& folder, const std::string& project, const std::string& node,
                          const std::string& token) {
        const std::string token_file = folder + "/token";
        std::ofstream(token_file) << token << "\n";
        chmod(token_file.c_str(), 0600);
        setenv("PAGEWELL_KNV_TOKEN_FILE", token_file.c_str(), 1);
        if (!start({"--project", project, "--node", node, "--listen", "127.0.0.1:0", "--token-file", token_file},
                   folder + "/daemon.log"))
            return false;
        setenv("PAGEWELL_KNV_PORT", std::to_string(port).c_str(), 1);
        return true;
    }
    // The exit status of a daemon that ended by itself (-1 while it runs).
    int exited() {
        if (pid <= 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    void kill_now() { end(SIGKILL); }
    void stop() { end(SIGTERM); }
    ~node_daemon() { kill_now(); }

private:
    // This process's user and group are the namespace's root: what the
    // kernel shows a process that is not dumpable as owned by (its /proc
    // files) is then this user, not the system's root.
    static void enter_own_user_namespace() {
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER) != 0) return;
        auto put = [](const char* file, const std::string& text) {
            int fd = open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            (void)!write(fd, text.data(), text.size());
            close(fd);
        };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", "0 " + uid + " 1");
        put("/proc/self/gid_map", "0 " + gid + " 1");
    }
    void end(int sig) {
        if (pid <= 0) return;
        kill(pid, sig);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};
