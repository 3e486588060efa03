// The operator's guide walks a new operator from an empty file to a scheduled
// task. Its commands and its template are taken from the guide as they stand
// there, run in order in one shell at the top of a source tree of the
// programs of this build, and what they print and make is held to what the
// guide shows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/help_statements.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* k_guide = "qv50help-operator.html";

// The page with its numbers (values, times, sequence numbers) made alike:
// they are those of the moment the page is made.
std::string without_numbers(std::string page) {
    std::erase(page, '\r');
    return std::regex_replace(page, std::regex("[0-9]+"), "0");
}

// The walk-through's shell steps and files in the guide's order, as one
// script; each step's output follows a line "@@ID".
std::string walk_through_script(const std::string& top) {
    std::vector<help_block> steps = help_blocks(k_guide, "shell");
    for (help_block& f : help_blocks(k_guide, "file")) steps.push_back(std::move(f));
    std::erase_if(steps, [](const help_block& b) { return b.id.rfind("first-", 0) != 0; });
    std::sort(steps.begin(), steps.end(), [](const help_block& a, const help_block& b) { return a.at < b.at; });
    std::string script = "set -e\ncd '" + top + "'\n";
    for (const help_block& b : steps) {
        if (!b.title.empty()) {
            script += "cat > '" + b.title + "' <<'@@END_OF_FILE'\n" + b.text + "\n@@END_OF_FILE\n";
        } else {
            script += "echo '@@" + b.id + "'\n" + b.text + "\n";
        }
    }
    return script;
}

// What the script printed after each "@@ID" line.
std::map<std::string, std::string> outputs_by_step(const std::string& out) {
    std::map<std::string, std::string> steps;
    std::string* current = nullptr;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.rfind("@@", 0) == 0)
            current = &steps[line.substr(2)];
        else if (current)
            *current += line + "\n";
        at = end + 1;
    }
    return steps;
}

// Source tree as the guide's reader has it: the demo plant as shipped, the
// help, and this build's programs where a release build puts them.
void make_source_tree(const std::string& top) {
    const fs::path source = PAGEWELL_SOURCE_DIR;
    fs::create_directories(top + "/monitor/demo/Plant");
    fs::create_directories(top + "/build");
    fs::copy_file(source / "monitor/demo/demo.qvp", top + "/monitor/demo/demo.qvp");
    fs::copy_file(source / "monitor/demo/Plant/node.txt", top + "/monitor/demo/Plant/node.txt");
    fs::create_directory_symlink(source / "res", top + "/res");
    fs::create_directory_symlink(PAGEWELL_BINARY_DIR, top + "/build/release");
}

// Runs the script in a process group of its own; its output and errors go to files.
pid_t start_script(const std::string& script, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/bash", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Ends the group of the script, the server with it, and waits until all of it is gone.
void stop_group(pid_t group) {
    ::kill(-group, SIGTERM);
    int status = 0;
    ::waitpid(group, &status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::kill(-group, 0) == 0) {
        ADD_FAILURE() << "the server did not end on SIGTERM";
        ::kill(-group, SIGKILL);
        while (::kill(-group, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(FirstReport, TheGuidesWalkThroughRunsAsWritten) {
    temp_folder dir;
    const std::string top = dir.file("src");
    make_source_tree(top);
    const std::string run = dir.file("run");
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    // The shell of an operator without a display, in a session of its own.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PAGEWELL_KNV_NODE", "PAGEWELL_HOME", "PAGEWELL_REGISTRY",
                             "PAGEWELL_RUN_TIME_LIMIT", "PAGEWELL_PAGE_SIZE_LIMIT", "PAGEWELL_RUN_MEMORY_LIMIT"})
        unsetenv(name);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("LSAN_OPTIONS", "suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp", 1);

    const std::string script = dir.file("walk-through.sh");
    ASSERT_TRUE(write_whole_file(script, walk_through_script(top)));
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    const pid_t group = start_script(script, out, err);
    ASSERT_GT(group, 0);

    // The server's first report, a run of the task at most ten seconds after it starts.
    const std::string first = top + "/first";
    const std::string report = first + "/out/report.htm";
    int status = 0;
    bool script_ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(group, &status, WNOHANG) == group) {
            script_ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The copy at the output path is put in place in one rename: read whole.
    const std::string served = read_whole_file(report);
    // Then the numbered page goes; the chart that the copy shows stays.
    expect_help_says("first-out",
                     "Then the numbered page goes: out/ keeps report.htm and the chart it shows, and the chart of an older "
                     "run goes when a newer report.htm replaces it");
    auto numbered_page_left = [&] {
        for (const auto& e : fs::directory_iterator(first + "/out"))
            if (std::regex_match(e.path().filename().string(), std::regex("report_[0-9A-F]{4}\\.htm"))) return true;
        return false;
    };
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!script_ended && numbered_page_left() && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!script_ended) {
        EXPECT_FALSE(numbered_page_left());
        std::smatch chart;
        const std::string shown = read_whole_file(report);
        if (std::regex_search(shown, chart, std::regex("report_[0-9A-F]{4}_1\\.png")))
            EXPECT_TRUE(fs::exists(first + "/out/" + chart.str())) << chart.str();
        else
            ADD_FAILURE() << "report.htm shows no chart:\n" << shown;
    }
    if (!script_ended) stop_group(group);
    EXPECT_FALSE(script_ended) << "the walk-through stopped, status " << status << ":\n" << read_whole_file(err);

    const std::map<std::string, std::string> printed = outputs_by_step(read_whole_file(out));
    const std::vector<help_block> outputs = help_blocks(k_guide, "output");
    for (const auto& [step, text] : printed) {
        if (step == "first-server") continue;  // the server's own words are not the guide's
        std::string shown;
        for (const help_block& o : outputs)
            if (o.id == step + "-output") shown = o.text + "\n";
        EXPECT_EQ(text, shown) << step;
    }
    EXPECT_EQ(printed.count("first-server"), 1u) << "the walk-through did not reach the server";

    // Nothing went wrong: no message of render, the import or the daily log.
    const std::string errors = read_whole_file(err);
    EXPECT_FALSE(std::regex_search(errors, std::regex("(^|\n)(Template |Error|render:|pagewell-reg:)"))) << errors;
    for (const auto& e : fs::directory_iterator(first + "/home"))
        if (e.path().filename().string().rfind("pwlog", 0) == 0)
            ADD_FAILURE() << "the daily log:\n" << read_whole_file(e.path().string());

    // The page render made, and the page of the task, read as the guide shows them.
    std::string page;
    for (const help_block& p : help_blocks(k_guide, "page"))
        if (p.id == "first-page") page = without_numbers(p.text) + "\n";
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(without_numbers(read_whole_file(first + "/out/try.htm")), page);
    EXPECT_GT(fs::file_size(first + "/out/try_1.png"), 1000u);
    EXPECT_EQ(std::regex_replace(without_numbers(served), std::regex("report_0_0\\.png"), "try_0.png"), page);
}

}  // namespace
