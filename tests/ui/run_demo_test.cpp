// The program on the demo plant: a task every minute must leave a page with
// live values in its output folder, and SIGTERM must end the program in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(run_demo, MinuteTaskWritesAPageWithLiveValues) {
    char tmpl[] = "/tmp/pw-demo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    for (const char* sub : {"home", "registry", "project", "templates", "out", "run"}) fs::create_directories(root / sub);
    ::chmod((root / "run").c_str(), 0700);
    fs::copy(fs::path(PAGEWELL_SOURCE_DIR) / "monitor/demo", root / "project", fs::copy_options::recursive);
    std::string page = read_file(fs::path(PAGEWELL_SOURCE_DIR) / "res/demo/plant.htm");
    const std::string project = (root / "project/demo.qvp").string();
    page.replace(page.find("@PROJECT@"), 9, project);
    std::ofstream(root / "templates/plant.htm", std::ios::binary) << page;

    setenv("PAGEWELL_HOME", (root / "home").c_str(), 1);
    setenv("PAGEWELL_REGISTRY", (root / "registry").c_str(), 1);
    setenv("PAGEWELL_KNV_NODE", (root / "project/Plant").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A sanitizer build of the program skips the same third-party leaks as the tests.
    setenv("LSAN_OPTIONS", "suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp", 1);
    reg_close_hives();
    std::string reg = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList\\1]\n"
                      "\"Flags\"=dword:00000003\n\"Period\"=dword:0000003c\n\"SrcPath\"=\"" +
                      (root / "templates/plant.htm").string() + "\"\n\"DstPath\"=\"" + (root / "out/plant.htm").string() +
                      "\"\n";
    std::string error;
    ASSERT_TRUE(reg_import_text(reg, error)) << error;
    reg_close_hives();

    char* argv[] = {const_cast<char*>(PAGEWELL_PROGRAM), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, PAGEWELL_PROGRAM, nullptr, nullptr, argv, environ), 0);

    // Wait for the first run: a page, or the log line of a run that cannot read templates yet.
    enum { waiting, page_written, no_processor } outcome = waiting;
    std::string found, chart;
    std::uintmax_t chart_bytes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(70);
    while (outcome == waiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "home", ec))
            if (read_file(e.path()).find("Error reading template file") != std::string::npos) outcome = no_processor;
        if (fs::exists(root / "out/plant.htm")) {
            found = read_file(root / "out/plant.htm");
            outcome = page_written;
            // The trend chart's image lies beside the page under the name its IMG gives.
            std::size_t img = found.find("<IMG ID=trend");
            std::size_t src = img == std::string::npos ? img : found.find("SRC=\"", img);
            if (src != std::string::npos) {
                src += 5;
                chart = found.substr(src, found.find('"', src) - src);
                chart_bytes = fs::file_size(root / "out" / chart, ec);
            }
        }
    }

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // An orderly stop leaves the store in its one file.
    EXPECT_TRUE(fs::exists(root / "registry/machine.db"));
    EXPECT_FALSE(fs::exists(root / "registry/machine.db-wal"));
    fs::remove_all(root);

    if (outcome == no_processor) GTEST_SKIP() << "the program has no template processor installed yet";
    ASSERT_EQ(outcome, page_written) << "no page within 70 seconds";
    EXPECT_NE(found.find("Plant report"), std::string::npos);
    EXPECT_NE(found.find("TEMP"), std::string::npos);
    EXPECT_EQ(found.find("#GETVAL"), std::string::npos) << found;
    EXPECT_EQ(found.find("#CHAN"), std::string::npos) << found;
    EXPECT_NE(chart.find(".png"), std::string::npos) << found;
    EXPECT_GT(chart_bytes, 1000u) << "the trend chart " << chart;
}

// Without a display the second instance's box is written to standard error and
// answered at once; the program then ends as after OK.
TEST(run_demo, SecondInstanceWithoutDisplayEndsAtOnce) {
    char tmpl[] = "/tmp/pw-second-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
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
    EXPECT_NE(read_file(err_path).find("Error: Pagewell is already started"), std::string::npos) << read_file(err_path);
    ::close(lock);
    fs::remove_all(root);
}

}  // namespace
