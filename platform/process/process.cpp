/*
 * Starts a child with posix_spawn and gathers its standard output and error through one
 * non-blocking pipe. fill moves bytes from the pipe into buffer_, and next_buffered_line cuts
 * lines out of it; read_line hands these out one at a time, while wait stores them in lines_ and
 * watches for the exit. Both draw on the same buffer, so a line taken by one is not seen by the
 * other. reap records the exit and clears pid_, and start refuses to run until that has happened.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// How long one poll may sleep while we also watch for the child's exit.
constexpr int k_slice_ms = 20;

// Rounds down to whole milliseconds and stays within 0 to 1000000: a negative value would make
// poll wait without limit. Callers with a deadline beyond the cap loop and ask again.
int ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    if (left > 1000000) return 1000000;
    return static_cast<int>(left);
}

std::string env_name(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    return eq ? std::string(entry, static_cast<std::size_t>(eq - entry)) : std::string(entry);
}

}  // namespace

child_process::~child_process() {
    kill();
    close_pipe();
}

// Callers pass errno as an argument, so it is read before the string work here or a later close
// can change it.
void child_process::set_error(const char* what, int err) {
    error_ = what;
    error_number_ = err;
    if (err) {
        error_ += ": ";
        error_ += std::strerror(err);
    }
}

// Setting eof_ is what lets next_buffered_line give out a last line that has no end.
void child_process::close_pipe() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    eof_ = true;
}

bool child_process::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    error_.clear();
    error_number_ = 0;
    // A child that has exited but was not reaped still counts: after read_line reports the end of
    // output, wait or kill has to run before the next start.
    if (pid_ > 0) {
        set_error("a child is still running", 0);
        return false;
    }
    if (argv.empty() || argv[0].empty()) {
        set_error("no program given", 0);
        return false;
    }
    close_pipe();
    buffer_.clear();
    lines_.clear();
    kept_bytes_ = 0;
    skip_lf_ = false;
    ended_ = false;
    exit_code_ = -1;

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The inherited environment, with each extra entry replacing one of its name.
    std::vector<char*> env;
    std::vector<std::string> extra_names;
    for (const auto& e : extra_env) extra_names.push_back(env_name(e.c_str()));
    for (char** p = environ; p && *p; ++p) {
        std::string name = env_name(*p);
        bool replaced = false;
        for (const auto& n : extra_names)
            if (n == name) replaced = true;
        if (!replaced) env.push_back(*p);
    }
    for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        set_error("cannot make a pipe", errno);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The actions run in the order they were added: the pipe's write end must be copied to 1 and 2
    // before everything from 3 up is closed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Descriptors that others opened without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with no signal blocked and every signal at its default
    // (an ignored SIGPIPE here would otherwise stay ignored there).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno. The parent then closes its
    // own write end, or read would never report the end of output.
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        set_error("cannot start the program", rc);
        return false;
    }
    pid_ = pid;
    fd_ = fds[0];
    eof_ = false;
    // Only our read end changes; the child's end stays blocking. fill relies on EAGAIN to notice
    // an empty pipe.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    return true;
}

// Does at most one successful read of up to 16384 bytes. True also covers a deadline that passed
// without data, so callers compare buffer_.size() before and after. The read comes before the
// poll, so even a past deadline picks up bytes already there.
bool child_process::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    char chunk[16384];
    for (bool waited = false;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            close_pipe();
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            set_error("cannot read the output", errno);
            close_pipe();
            return false;
        }
        if (waited && ms_until(deadline) == 0) return true;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno != EINTR) {
            set_error("cannot wait for output", errno);
            close_pipe();
            return false;
        }
        waited = true;
        if (r == 0) return true;
    }
}

bool child_process::next_buffered_line(std::string& line) {
    std::size_t start = 0;
    // When a chunk ends in "a\r", the line "a" goes out at once and skip_lf_ is set; if the next
    // chunk is "\nb", its LF is dropped here rather than read as an empty line.
    if (skip_lf_ && !buffer_.empty()) {
        if (buffer_[0] == '\n') start = 1;
        skip_lf_ = false;
    }
    std::size_t end = buffer_.find_first_of("\r\n", start);
    if (end == std::string::npos) {
        buffer_.erase(0, start);
        // A line that never ends is cut, so it cannot grow without bound.
        if (buffer_.empty() || (!eof_ && buffer_.size() < k_max_kept_bytes)) return false;
        line = std::move(buffer_);
        buffer_.clear();
        return true;
    }
    line.assign(buffer_, start, end - start);
    if (buffer_[end] == '\r') {
        if (end + 1 < buffer_.size()) {
            if (buffer_[end + 1] == '\n') ++end;
        } else {
            skip_lf_ = true;
        }
    }
    buffer_.erase(0, end + 1);
    return true;
}

int child_process::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
    line.clear();
    for (;;) {
        if (next_buffered_line(line)) return 1;
        if (eof_) return error_.empty() ? 0 : -1;
        std::size_t before = buffer_.size();
        if (!fill(deadline)) continue;  // end of output: the rest comes out above
        // A passed deadline sets no error text, unlike a failed read. The size test lets bytes
        // that did arrive be searched for a line first.
        if (buffer_.size() == before && ms_until(deadline) == 0) return -1;
    }
}

bool child_process::reap(bool block) {
    if (ended_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // Someone else reaped it (SIGCHLD ignored): its status is lost.
        status = -1;
        break;
    }
    ended_ = true;
    // The system may give this number to another process once the child is reaped, so kill must
    // not find it here any more.
    pid_ = 0;
    exit_code_ = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return true;
}

bool child_process::wait(std::chrono::steady_clock::time_point deadline) {
    error_.clear();
    error_number_ = 0;
    if (!ended_ && pid_ <= 0) {
        set_error("no child was started", 0);
        return false;
    }
    std::string line;
    for (;;) {
        // Reaped before the read: what the child wrote before it exited is then already in the
        // pipe, and further rounds take it out until one adds nothing.
        bool exited = reap(false);
        if (fd_ >= 0) {
            // Once it has exited only what is in the pipe now is taken: a
            // grandchild holding the pipe open must not keep us here.
            auto until = exited ? std::chrono::steady_clock::now()
                                : std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(k_slice_ms));
            std::size_t before = buffer_.size();
            fill(until);
            if (exited && fd_ >= 0 && buffer_.size() == before) close_pipe();
        } else if (!exited) {
            ::poll(nullptr, 0, std::min(k_slice_ms, ms_until(deadline)));
        }
        while (next_buffered_line(line)) {
            // A line that does not fit is dropped, but a later, shorter one may still be kept.
            if (kept_bytes_ + line.size() <= k_max_kept_bytes) {
                kept_bytes_ += line.size();
                lines_.push_back(std::move(line));
            }
        }
        if (exited && fd_ < 0) {
            // A last line without its end comes out here.
            if (next_buffered_line(line) && kept_bytes_ + line.size() <= k_max_kept_bytes) {
                kept_bytes_ += line.size();
                lines_.push_back(std::move(line));
            }
            return true;
        }
        // Tested last, so a deadline already past still gets one exit check and one read. After
        // false the child keeps running and wait may be called again.
        if (!exited && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::vector<std::string> child_process::take_lines() {
    std::vector<std::string> out = std::move(lines_);
    lines_.clear();
    kept_bytes_ = 0;
    return out;
}

// Output still in the pipe or in buffer_ is left there, and read_line can fetch it afterwards.
void child_process::kill() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    reap(true);
}
