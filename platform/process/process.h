// A child program with its output on a pipe: started from an argument vector
// (no shell, no PATH search), its output read line by line or drained while we
// wait for it, so a child that writes much never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class child_process {
public:
    child_process() = default;
    // A child still running is killed and reaped.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts argv[0] (a path, no PATH search, no shell) with argv; standard input
    // from /dev/null; standard output and error on one pipe; every other
    // descriptor closed in the child. extra_env: "NAME=value" entries added to
    // the inherited environment (replacing an inherited entry of the same name).
    // False on failure (error() says why); a second start while a child of this
    // object is alive fails.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

    // Next output line without its CR/LF: 1 a line, 0 end of output, -1 deadline
    // passed or error. A line ends at CR, LF or CR LF; a last line without an end
    // is given at the end of output; a line longer than k_max_kept_bytes comes
    // out in pieces of that size. Data read before a deadline stays buffered.
    int read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

    // Waits for the exit until the deadline while draining the output into lines
    // kept for take_lines(). True when it exited (or had exited before). Lines are
    // kept up to k_max_kept_bytes in all; output beyond that is read and dropped.
    bool wait(std::chrono::steady_clock::time_point deadline);
    // The lines drained by wait(), in order; the store is emptied.
    std::vector<std::string> take_lines();

    // SIGKILL and reap; nothing when no child is alive.
    void kill();
    // Its exit status; -1 when ended by a signal or not ended.
    int exit_code() const { return exit_code_; }
    // The child's process id while it runs (0 before start and after reaping).
    pid_t pid() const { return pid_; }
    // Why the last failed call failed ("" after success).
    const std::string& error() const { return error_; }
    // The system error number of the last failure (0 when it had none).
    int error_number() const { return error_number_; }

    static constexpr std::size_t k_max_kept_bytes = 1u << 20;

private:
    // Reads what the pipe holds now, waiting at most until the deadline for the
    // first bytes; false at end of output or on error (the pipe is then closed).
    bool fill(std::chrono::steady_clock::time_point deadline);
    // Moves a complete line (or, at end of output, the rest) out of the buffer.
    bool next_buffered_line(std::string& line);
    // Reaps the child without blocking; true once it has ended.
    bool reap(bool block);
    void close_pipe();
    void set_error(const char* what, int err);

    pid_t pid_ = 0;
    int fd_ = -1;
    bool ended_ = false;
    bool eof_ = true;  // no output to come (none started, or the pipe was closed)
    bool skip_lf_ = false;  // the last line ended at CR: a following LF belongs to it
    int exit_code_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::size_t kept_bytes_ = 0;
    std::string error_;
    int error_number_ = 0;
};
