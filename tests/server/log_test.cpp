/*
 * Drives the daily log with a clock the tests set by hand and compares the bytes of the files it
 * leaves in the home folder. The fixture installs the clock after the base set-up and takes it out
 * before the base tear-down. A test sets g_now, logs through log_message and reads back the pwlog
 * file named for that month and day. Covered are the line format, the change of day, control
 * characters, the length limit, a folder that cannot be written, and several threads at once.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/log.h"
#include "tests/support/temp_env.h"
#include "tests/support/time_zone.h"
#include "tests/support/files.h"

namespace {

// Has no lock: ThreadsWriteWholeLines sets it before its threads start and leaves it alone while
// they run.
std::time_t g_now = 0;
std::time_t fake_clock() { return g_now; }

class LogTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        log_set_clock(fake_clock);
    }
    void TearDown() override {
        log_set_clock(nullptr);
        temp_env_test::TearDown();
    }
    static std::time_t at(int y, int mo, int d, int h, int mi, int s) {
        return static_cast<std::time_t>(local_time_at(y, mo, d, h, mi, s));
    }
    std::string read(const char* name) { return read_whole_file(home_ + "/" + name); }

private:
    // Pins the local zone for the test's life, so that 23:59:59 given to at() comes back as
    // 23:59:59 in the log on any machine.
    time_zone_scope zone_{k_central_europe};
};

TEST_F(LogTest, DailyFilesAndLineFormat) {
    g_now = at(2026, 1, 5, 23, 59, 59);
    log_message(IDS_LOG_TEMPLATE_READ, "/srv/tmpl/a.htm");
    // One second past 23:59:59 on 5 January: the next lines must open pwlog0106.txt at 00:00:00.
    g_now += 1;
    log_message(IDS_LOG_MAIL_AGENT_EXIT, "wirepost", 2);
    log_message(IDS_LOG_CMD_CONNECTED);
    EXPECT_EQ(read("pwlog0105.txt"), "23:59:59 Error reading template file: /srv/tmpl/a.htm\r\n");
    EXPECT_EQ(read("pwlog0106.txt"),
              "00:00:00 Mail agent 'wirepost' terminates with error code 2\r\n"
              "00:00:00 Established connection to controlling KNV\r\n");

    // A leap day; the file name carries month and day but no year.
    g_now = at(2028, 2, 29, 7, 8, 9);
    log_message(IDS_LOG_KNV_CONNECT, "(local)");
    EXPECT_EQ(read("pwlog0229.txt"), "07:08:09 Error connecting to KNV: (local)\r\n");
    g_now = at(2026, 12, 14, 12, 0, 0);
    log_message(IDS_LOG_PRINT, "x\ty");
    EXPECT_EQ(read("pwlog1214.txt"), "12:00:00 Error printing document: x\ty\r\n");
}

// Arguments from peers and stored paths cannot write lines of their own: every
// control character but the tab becomes a blank, so one event stays one line.
TEST_F(LogTest, ControlCharactersInArgumentsNeverStartALine) {
    g_now = at(2026, 3, 4, 8, 0, 0);
    // Each control character gives a blank of its own, so a CR LF pair turns into two blanks.
    const struct {
        const char* arg;
        const char* shown;
    } cases[] = {
        {"530-No.\r\n530-23:59:59 Server 10.0.0.9: upload aborted\r\n530 End", "530-No.  530-23:59:59 Server 10.0.0.9: upload aborted  530 End"},
        {"/out/a\nb.htm", "/out/a b.htm"},
        {"/out/a\rb.htm", "/out/a b.htm"},
        {"bell\a esc\x1b del\x7f", "bell  esc  del "},
        {"tab\tstays, \xC3\xA9 too", "tab\tstays, \xC3\xA9 too"},
        {"trailing\r\n", "trailing  "},
    };
    std::string expected;
    for (const auto& c : cases) {
        log_message(IDS_LOG_OUTPUT_WRITE, c.arg);
        expected += std::string("08:00:00 Error writing output document: ") + c.shown + "\r\n";
    }
    EXPECT_EQ(read("pwlog0304.txt"), expected);
}

TEST_F(LogTest, LongTextsAreCutAndMissingIdsLogEmpty) {
    g_now = at(2026, 6, 1, 10, 0, 0);
    std::string arg(3000, 'z');
    log_message(IDS_LOG_TEMPLATE_READ, arg.c_str());
    log_message(1);
    std::string text = read("pwlog0601.txt");
    std::string first = text.substr(0, text.find("\r\n"));
    // 9 is the stamp "10:00:00 "; the text after it, fixed words included, stops at 1023
    // characters.
    EXPECT_EQ(first.size(), 9u + 1023u);
    EXPECT_EQ(text.substr(first.size()), "\r\n10:00:00 \r\n");
}

TEST_F(LogTest, UnwritableFolderLosesTheLineOnly) {
    g_now = at(2026, 6, 2, 10, 0, 0);
    setenv("PAGEWELL_HOME", (home_ + "/missing").c_str(), 1);
    log_message(IDS_LOG_CMD_CONNECT_FAILED);
    setenv("PAGEWELL_HOME", home_.c_str(), 1);
    // With the folder back, this is the file's one line: the earlier message was dropped, not kept
    // for later.
    log_message(IDS_LOG_CMD_CONNECT_FAILED);
    EXPECT_EQ(read("pwlog0602.txt"), "10:00:00 Error connecting to controlling KNV\r\n");
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
    g_now = at(2026, 6, 3, 10, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log_message(IDS_LOG_MAIL_AGENT_START, "agent", t * 1000 + i);
        });
    for (auto& th : threads) th.join();
    std::istringstream in(read("pwlog0603.txt"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.rfind("10:00:00 Error starting mail agent: agent, error code ", 0), 0u) << line;
        // getline cuts at LF, so a whole line still ends in its CR.
        ASSERT_EQ(line.back(), '\r');
        ++n;
    }
    // 4 threads with 200 messages each.
    EXPECT_EQ(n, 800);
}

}  // namespace
