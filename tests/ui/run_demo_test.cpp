// The demo as a new user meets it: scripts/run-demo on a fresh folder starts
// the program on the demo plant, says when the first report is due and prints
// a line for each report; a second run-demo on the same folder is refused while
// the server holds it; the report shows current values, the last hour's
// archive of two channels, their statistics and the latest events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/instance_lock.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Starts scripts/run-demo on folder with the programs of this build, its
// output and errors going to log.
pid_t start_run_demo(const std::string& folder, const std::string& log) {
    std::string script = PAGEWELL_SOURCE_DIR "/scripts/run-demo";
    std::vector<std::string> args = {"/bin/bash", script, "--built", PAGEWELL_BINARY_DIR, folder};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/bash", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

// Waits until the file holds a match of re; the match, or empty after the time-out.
std::smatch wait_for(const std::string& path, const std::regex& re, int seconds, std::string& text) {
    std::smatch m;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        text = read_whole_file(path);
        if (std::regex_search(text, m, re)) return m;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return m;
}

// The part of the page from the table of that id to its end.
std::string table(const std::string& page, const std::string& id) {
    std::size_t at = page.find("<TABLE ID=" + id + " ");
    if (at == std::string::npos) return std::string();
    return page.substr(at, page.find("</TABLE>", at) - at);
}

std::vector<std::smatch> all(const std::string& text, const std::regex& re) {
    std::vector<std::smatch> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) out.push_back(*it);
    return out;
}

double num(const std::ssub_match& m) { return std::stod(m.str()); }

void expect_report_parts(const std::string& page) {
    EXPECT_NE(page.find("<H1>Plant report</H1>"), std::string::npos);
    EXPECT_FALSE(std::regex_search(page, std::regex("#[A-Z_ ]+[:(]"))) << "an error text in the page:\n" << page;

    // Current values: fixed decimals, the unit a space after the value.
    EXPECT_TRUE(std::regex_search(table(page, "current"), std::regex("<TD>TEMP</TD><TD>TI-001</TD><TD ALIGN=right>\\d+\\.\\d\\d deg C</TD>")))
        << page;

    // The last hour's archive, four minutes apart: fifteen rows of two channels
    // within the ranges the demo plant gives them.
    const std::string archive = table(page, "archive");  // the matches point into it
    auto rows = all(archive,
                    std::regex("<TR><TD>(\\d\\d):(\\d\\d)</TD><TD ALIGN=right>(\\d+\\.\\d\\d) deg C</TD><TD ALIGN=right>(\\d+\\.\\d\\d) bar</TD></TR>"));
    ASSERT_EQ(rows.size(), 15u) << page;
    for (const auto& r : rows) {
        EXPECT_GE(num(r[3]), 50.0);
        EXPECT_LE(num(r[3]), 80.0);
        EXPECT_GE(num(r[4]), 1.0);
        EXPECT_LE(num(r[4]), 6.0);
    }
    int first = std::stoi(rows.front()[1]) * 60 + std::stoi(rows.front()[2]);
    int last = std::stoi(rows.back()[1]) * 60 + std::stoi(rows.back()[2]);
    EXPECT_EQ((last - first + 1440) % 1440, 56) << "rows from 56 minutes ago to now";

    // Minimum, average and maximum over the hour, in order and in range.
    const struct {
        const char* channel;
        const char* unit;
        double low, high;
    } stats[] = {{"TEMP", "deg C", 50.0, 80.0}, {"PRESSURE", "bar", 1.0, 6.0}};
    for (const auto& s : stats) {
        SCOPED_TRACE(s.channel);
        std::string d = "(\\d+\\.\\d\\d) " + std::string(s.unit);
        std::smatch m;
        std::string t = table(page, "statistics");
        ASSERT_TRUE(std::regex_search(t, m, std::regex("<TD>" + std::string(s.channel) + "</TD><TD ALIGN=right>" + d +
                                                       "</TD><TD ALIGN=right>" + d + "</TD><TD ALIGN=right>" + d + "</TD>")))
            << t;
        EXPECT_GE(num(m[1]), s.low);
        EXPECT_LT(num(m[1]), num(m[2]));
        EXPECT_LT(num(m[2]), num(m[3]));
        EXPECT_LE(num(m[3]), s.high);
    }

    // The plant's latest events, the newest first.
    const std::string event_table = table(page, "events");
    auto events = all(event_table,
                      std::regex("<TR><TD>(\\d\\d:\\d\\d:\\d\\d)</TD><TD>(TEMP|LEVEL|PRESSURE)</TD><TD ALIGN=right>(200|500|900)</TD>"
                                 "<TD>(Temperature high|Level deviation|Pressure trip)</TD></TR>"));
    EXPECT_EQ(events.size(), 8u) << event_table;
    // Times of day: the list may reach back over midnight. Newest first, the
    // steps back, each taken modulo a day, add up to less than half a day;
    // one step forward in time would count as almost a whole day.
    auto seconds = [](const std::string& t) {
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2));
    };
    int back = 0;
    for (std::size_t i = 1; i < events.size(); ++i)
        back += (seconds(events[i - 1][1].str()) - seconds(events[i][1].str()) + 86400) % 86400;
    EXPECT_LT(back, 43200) << "events not the newest first:\n" << event_table;
}

TEST(run_demo, ServesTheDemoReportAndRefusesASecondServerOnItsFolder) {
    temp_folder dir;
    const std::string demo = dir.file("demo");
    const std::string log = dir.file("first.log");
    // A sanitizer build of the program skips the same third-party leaks as the tests.
    setenv("LSAN_OPTIONS", "suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    pid_t server = start_run_demo(demo, log);
    ASSERT_GT(server, 0);
    std::string out;
    std::smatch due = wait_for(log, std::regex("run-demo: the first report is due at (\\d\\d:\\d\\d:\\d\\d)"), 120, out);
    EXPECT_FALSE(due.empty()) << out;
    // The program takes its lock as it starts, which a loaded machine may make slow.
    const std::string lock = demo + "/run/Quorvel_Pagewell_Singleton";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!instance_lock::holder(lock) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(instance_lock::holder(lock)) << read_whole_file(log);
    // The server owns its store: the store's folder is locked too.
    EXPECT_TRUE(instance_lock::holder(demo + "/registry"));

    // A second run-demo on the same folder refuses, and leaves the folder to the server.
    pid_t second = start_run_demo(demo, dir.file("second.log"));
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_NE(read_whole_file(dir.file("second.log")).find("run-demo: a server is running on " + demo), std::string::npos)
        << read_whole_file(dir.file("second.log"));
    EXPECT_TRUE(fs::exists(demo + "/run/Quorvel_Pagewell_Singleton"));
    EXPECT_TRUE(fs::exists(demo + "/templates/plant.htm"));

    // The first report, announced by its own line: due within a minute, or
    // a minute later when the program came up after the due time.
    std::smatch report = wait_for(log, std::regex("run-demo: \\d\\d:\\d\\d:\\d\\d report (\\S+/out/plant\\.htm)\n"), 240, out);
    std::string page = report.empty() ? std::string() : read_whole_file(report[1].str());
    // The trend chart's image lies beside the page under the name its IMG gives.
    std::string chart;
    std::uintmax_t chart_bytes = 0;
    std::size_t img = page.find("<IMG ID=trend");
    std::size_t src = img == std::string::npos ? img : page.find("SRC=\"", img);
    if (src != std::string::npos) {
        src += 5;
        chart = page.substr(src, page.find('"', src) - src);
        std::error_code ec;
        chart_bytes = fs::file_size(fs::path(report[1].str()).parent_path() / chart, ec);
    }

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // An orderly stop leaves the store in its one file.
    EXPECT_TRUE(fs::exists(demo + "/registry/machine.db"));
    EXPECT_FALSE(fs::exists(demo + "/registry/machine.db-wal"));

    ASSERT_FALSE(report.empty()) << "no report within 240 seconds:\n" << out;
    expect_report_parts(page);
    EXPECT_NE(chart.find(".png"), std::string::npos) << page;
    EXPECT_GT(chart_bytes, 1000u) << "the trend chart " << chart;
}

// A server started on the demo's store with a runtime folder of its own holds
// only the store's folder: run-demo leaves that folder alone all the same.
TEST(run_demo, AFolderWhoseStoreAServerHoldsIsLeftAlone) {
    temp_folder dir;
    const std::string demo = dir.file("demo");
    fs::create_directories(demo + "/registry");
    write_whole_file(demo + "/registry/machine.db", "the server's");
    int held = ::open((demo + "/registry").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    pid_t script = start_run_demo(demo, dir.file("refused.log"));
    ASSERT_GT(script, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(script, &status, 0), script);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_NE(read_whole_file(dir.file("refused.log")).find("run-demo: a server is running on " + demo), std::string::npos)
        << read_whole_file(dir.file("refused.log"));
    EXPECT_EQ(read_whole_file(demo + "/registry/machine.db"), "the server's");
    ::close(held);
}

// Without a display the second instance's box is written to standard error and
// answered at once; the program then ends as after OK.
TEST(run_demo, SecondInstanceWithoutDisplayEndsAtOnce) {
    temp_folder tmp;
    const fs::path root = tmp.path();
    for (const char* sub : {"home", "registry", "run"}) fs::create_directories(root / sub);
    ::chmod((root / "run").c_str(), 0700);
    setenv("PAGEWELL_HOME", (root / "home").c_str(), 1);
    setenv("PAGEWELL_REGISTRY", (root / "registry").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LSAN_OPTIONS", "suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp", 1);
    // The first instance is this test, holding the program's lock.
    int lock = ::open((root / "run/Quorvel_Pagewell_Singleton").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    const std::string err_path = (root / "stderr.txt").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(PAGEWELL_PROGRAM), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, PAGEWELL_PROGRAM, &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);

    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the second instance waited on its box";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_NE(read_whole_file(err_path).find("Error: Pagewell is already started"), std::string::npos) << read_whole_file(err_path);
    ::close(lock);
}

}  // namespace
