// An FTP server of the test's own on loopback (scripts/ftp-test-server.py over
// pyftpdlib): one user with a password, a port the system chooses, every
// command it receives written to a log file. Stopped (killed) with the object.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

class ftp_test_server {
public:
    static constexpr const char* user = "reporter";
    static constexpr const char* password = "Pw-9c1!x";

    ftp_test_server() = default;
    ftp_test_server(const ftp_test_server&) = delete;
    ftp_test_server& operator=(const ftp_test_server&) = delete;
    ~ftp_test_server() { stop(); }

    // Serves root; extra: further options of the script (--perm, --read-limit).
    bool start(const std::string& root, const std::string& log, const std::vector<std::string>& extra = {}) {
        stop();
        log_ = log;
        int fds[2];
        if (::pipe(fds) != 0) return false;
        std::vector<std::string> args = {"/usr/bin/python3", PAGEWELL_FTP_TEST_SERVER, root, user, password, log};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return false;
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            char buf[64];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) stop();
        return port_ > 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Freezes the server: it keeps its sockets and answers nothing.
    void pause() { if (pid_ > 0) ::kill(pid_, SIGSTOP); }
    void resume() { if (pid_ > 0) ::kill(pid_, SIGCONT); }
    int port() const { return port_; }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool logged(const std::string& line) const {
        for (auto& l : log_lines())
            if (l == line) return true;
        return false;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};
