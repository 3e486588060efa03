#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point in_ms(int ms) { return clock_type::now() + std::chrono::milliseconds(ms); }

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Runs a shell script to its end and gives its lines.
std::vector<std::string> run_lines(child_process& p, const std::string& script,
                                   const std::vector<std::string>& env = {}) {
    EXPECT_TRUE(p.start(sh(script), env)) << p.error();
    EXPECT_TRUE(p.wait(in_ms(10000)));
    return p.take_lines();
}

}  // namespace

TEST(ChildProcess, LinesSplitAtCrOrLfWithExitCode) {
    child_process p;
    auto lines = run_lines(p, "printf 'one\\r\\ntwo\\rthree\\nfour\\n\\nlast'; exit 2");
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "", "last"}));
    EXPECT_EQ(p.exit_code(), 2);
}

TEST(ChildProcess, ReadLineGivesLinesThenEndOfOutput) {
    child_process p;
    ASSERT_TRUE(p.start(sh("printf 'a\\r'; sleep 0.1; printf '\\nb\\n'; echo err >&2")));
    std::string line;
    std::vector<std::string> got;
    int r;
    while ((r = p.read_line(line, in_ms(10000))) == 1) got.push_back(line);
    EXPECT_EQ(r, 0);
    // The CR and the LF that came later are one line end; standard error shares the pipe.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "err"}));
    EXPECT_TRUE(p.wait(in_ms(10000)));
    EXPECT_EQ(p.exit_code(), 0);
}

TEST(ChildProcess, ReadLineDeadlineKeepsPartialData) {
    child_process p;
    ASSERT_TRUE(p.start(sh("printf 'par'; sleep 0.5; printf 'tial\\n'")));
    std::string line;
    EXPECT_EQ(p.read_line(line, in_ms(100)), -1);
    EXPECT_EQ(p.read_line(line, in_ms(10000)), 1);
    EXPECT_EQ(line, "partial");
}

TEST(ChildProcess, StandardInputIsEmptyAndOtherDescriptorsClosed) {
    // A descriptor opened here without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    child_process p;
    auto lines = run_lines(p, "if read x; then echo got-input; else echo no-input; fi; "
                              "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi");
    ::close(leaked);
    EXPECT_EQ(lines, (std::vector<std::string>{"no-input", "closed"}));
}

TEST(ChildProcess, ExtraEnvironmentAddsAndReplaces) {
    ::setenv("PW_PROCESS_TEST_OLD", "inherited", 1);
    ::setenv("PW_PROCESS_TEST_KEEP", "kept", 1);
    child_process p;
    auto lines = run_lines(p, "echo \"$PW_PROCESS_TEST_OLD $PW_PROCESS_TEST_KEEP $PW_PROCESS_TEST_NEW\"",
                           {"PW_PROCESS_TEST_OLD=replaced", "PW_PROCESS_TEST_NEW=added"});
    EXPECT_EQ(lines, (std::vector<std::string>{"replaced kept added"}));
}

TEST(ChildProcess, NoShellAndNoPathSearch) {
    child_process p;
    // Arguments reach the program as they are, blanks and quotes included.
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "printf '%s|' \"$@\"", "x", "a b", "'q'", "$HOME"}));
    ASSERT_TRUE(p.wait(in_ms(10000)));
    EXPECT_EQ(p.take_lines(), (std::vector<std::string>{"a b|'q'|$HOME|"}));

    child_process q;
    EXPECT_FALSE(q.start({"sh", "-c", "true"}));  // a bare name is not searched for
    EXPECT_FALSE(q.error().empty());
    EXPECT_FALSE(q.start({"/nonexistent/program"}));
    EXPECT_NE(q.error().find("No such file"), std::string::npos) << q.error();
    EXPECT_EQ(q.error_number(), ENOENT);
    EXPECT_FALSE(q.start({}));
    // Nothing started: no output and nothing to wait for.
    std::string line;
    EXPECT_EQ(q.read_line(line, in_ms(100)), -1);
    child_process fresh;
    EXPECT_EQ(fresh.read_line(line, in_ms(100)), 0);
    EXPECT_FALSE(fresh.wait(in_ms(100)));
    EXPECT_EQ(fresh.exit_code(), -1);
}

TEST(ChildProcess, LargeOutputIsDrainedWhileWaiting) {
    // Far more than a pipe holds: without draining, the child would block forever.
    child_process p;
    auto lines = run_lines(p, "i=0; while [ $i -lt 4000 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'; i=$((i+1)); done; exit 2");
    EXPECT_EQ(p.exit_code(), 2);
    EXPECT_EQ(lines.size(), 4000u);
}

TEST(ChildProcess, DeadlineThenKill) {
    child_process p;
    ASSERT_TRUE(p.start(sh("echo started; exec sleep 30")));
    auto t0 = clock_type::now();
    EXPECT_FALSE(p.wait(in_ms(200)));
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(5));
    EXPECT_GT(p.pid(), 0);
    p.kill();
    EXPECT_EQ(p.pid(), 0);
    EXPECT_EQ(p.exit_code(), -1);
    EXPECT_TRUE(p.wait(in_ms(0)));
    EXPECT_EQ(p.take_lines(), (std::vector<std::string>{"started"}));
}

TEST(ChildProcess, ExitIsSeenWhileAGrandchildHoldsThePipe) {
    child_process p;
    ASSERT_TRUE(p.start(sh("(sleep 5) & echo parent; exit 4")));
    auto t0 = clock_type::now();
    EXPECT_TRUE(p.wait(in_ms(10000)));
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(p.exit_code(), 4);
    EXPECT_EQ(p.take_lines(), (std::vector<std::string>{"parent"}));
}

TEST(ChildProcess, DestructorKillsARunningChild) {
    pid_t pid;
    {
        child_process p;
        ASSERT_TRUE(p.start({"/bin/sleep", "30"}));
        pid = p.pid();
    }
    // Killed and reaped: the id names no process any more.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, KeptLinesAreBounded) {
    child_process p;
    // 3 MB in lines of 1000 bytes: the first megabyte is kept, the rest is drained and dropped.
    auto lines = run_lines(p, "head -c 3000000 /dev/zero | tr '\\0' 'x' | fold -w 1000; exit 0");
    EXPECT_EQ(p.exit_code(), 0);
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size();
    EXPECT_LE(total, child_process::k_max_kept_bytes);
    EXPECT_GE(total, child_process::k_max_kept_bytes - 1000);
}
