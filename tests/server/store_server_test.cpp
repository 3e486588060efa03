// The real program and its task store, beside what an operator does to both:
// a second server started on the same store, whatever its runtime folder, is
// refused and names the running one; the store is read from outside while the
// server runs; an import that removes a task leaves it removed; a store whose
// writes fail is said once and caught up when it writes again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/file/instance_lock.h"
#include "platform/process/process.h"
#include "server/task_manager.h"
#include "tests/support/failing_calls.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class StoreServerTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        out_ = root_ + "/out";
        fs::create_directories(out_);
        std::ofstream(root_ + "/report.htm", std::ios::binary) << "<HTML><BODY>report</BODY></HTML>\r\n";
        db_ = registry_ + "/machine.db";
    }
    void TearDown() override {
        for (auto* p : {&first_, &second_}) p->kill();
        temp_env_test::TearDown();
    }

    // The tasks as the operator left them: every 3 seconds, each to out/<name>.html.
    void store_tasks(const std::vector<std::string>& names) {
        {
            qvdoc_task_manager engine;
            engine.load();
            for (const auto& name : names) {
                qvdoc_task_settings s;
                s.reset();
                s.Flags = TF_SCHEDULED | TF_PERIODIC;
                s.Period = 3;
                s.SrcPath = root_ + "/report.htm";
                s.DstPath = out_ + "/" + name + ".html";
                engine.add_task(s);
            }
        }
        reg_close_hives();
    }
    bool start(child_process& program, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"QT_QPA_PLATFORM=offscreen",
                                        "LSAN_OPTIONS=suppressions=" PAGEWELL_SOURCE_DIR "/tests/ui/lsan.supp"};
        all.insert(all.end(), env.begin(), env.end());
        bool ok = program.start({PAGEWELL_PROGRAM}, all);
        EXPECT_TRUE(ok) << program.error();
        return ok;
    }
    // Waits for the condition while the program's output is drained.
    bool until(child_process& program, const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            program.wait(std::chrono::steady_clock::now() + 50ms);
        }
        return true;
    }
    // Waits until the file at path has been put in place anew n times.
    bool replaced(child_process& program, const std::string& path, int n) {
        auto id = [&] {
            struct stat st;
            return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
        };
        for (int i = 0; i < n; ++i) {
            const auto before = id();
            if (!until(program, [&] { return id() != before && id() != 0; })) return false;
        }
        return true;
    }
    // SIGTERM, as the operator ends the program; its exit code.
    int end(child_process& program) {
        ::kill(program.pid(), SIGTERM);
        EXPECT_TRUE(program.wait(std::chrono::steady_clock::now() + 120s));
        return program.exit_code();
    }
    // pagewell-reg with its arguments: its exit code and its output in out.
    int regtool(const std::vector<std::string>& args, std::string& out) {
        child_process tool;
        std::vector<std::string> argv = {PAGEWELL_REG};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(tool.start(argv)) << tool.error();
        EXPECT_TRUE(tool.wait(std::chrono::steady_clock::now() + 60s));
        out = joined(tool.take_lines());
        return tool.exit_code();
    }
    std::string log_text() { return read_daily_logs(home_); }

    child_process first_, second_;
    std::string out_, db_;
};

// Two servers on one store would run the same tasks into the same output. The
// runtime folder does not tell them apart: a service may have none, a session
// another one, and where it is read-only no named event can be made at all.
TEST_F(StoreServerTest, ASecondServerOnTheStoreIsRefusedWhateverItsRuntimeFolder) {
    store_tasks({"plant"});
    const std::string other_run = root_ + "/run2", read_only = root_ + "/run-ro";
    fs::create_directories(other_run);
    fs::permissions(other_run, fs::perms::owner_all);
    small_disk read_only_disk(read_only, 64 * 1024, true);
    const struct {
        const char* name;
        std::string first, second;
    } rows[] = {{"another runtime folder", run_, other_run}, {"both in one read-only runtime folder", read_only, read_only}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.first == read_only && !read_only_disk.mounted()) {
            std::printf("no read-only tmpfs can be mounted here: row \"%s\" left out\n", row.name);
            continue;
        }
        ASSERT_TRUE(start(first_, {"XDG_RUNTIME_DIR=" + row.first}));
        ASSERT_TRUE(until(first_, [&] { return instance_lock::holder(registry_) == first_.pid(); }))
            << joined(first_.take_lines());
        ASSERT_TRUE(replaced(first_, out_ + "/plant.html", 1));

        // Reading the store from outside stays possible.
        std::string exported;
        EXPECT_EQ(regtool({"export"}, exported), 0) << exported;
        EXPECT_NE(exported.find("TaskList\\1]"), std::string::npos) << exported;

        ASSERT_TRUE(start(second_, {"XDG_RUNTIME_DIR=" + row.second}));
        EXPECT_TRUE(second_.wait(std::chrono::steady_clock::now() + 60s)) << "the second server ran on";
        EXPECT_EQ(second_.exit_code(), 0);
        const std::string said = "The task store " + registry_ + " is in use by the Pagewell server of process " +
                                 std::to_string(first_.pid());
        EXPECT_NE(joined(second_.take_lines()).find("Error: " + said), std::string::npos);
        EXPECT_NE(log_text().find(said + "\r\n"), std::string::npos) << log_text();

        // The first goes on undisturbed.
        EXPECT_TRUE(replaced(first_, out_ + "/plant.html", 1));
        EXPECT_EQ(end(first_), 0);
        EXPECT_EQ(instance_lock::holder(registry_), 0);
    }
}

// An import that removes task 3 while the server runs it: the server's next
// runs of task 3 do not make its key again with their run values, and what the
// import removed is still removed after the server's stop.
TEST_F(StoreServerTest, AnImportThatRemovesATaskBesideTheRunningServerKeepsItRemoved) {
    store_tasks({"one", "two", "three"});
    {
        qvdoc_task_manager engine;
        engine.load();
        engine.delete_task(engine.find_task(2).get());
    }
    reg_close_hives();
    ASSERT_TRUE(start(first_));
    ASSERT_TRUE(replaced(first_, out_ + "/three.html", 1)) << joined(first_.take_lines());

    const std::string import = root_ + "/remove-3.reg";
    std::ofstream(import, std::ios::binary)
        << "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\" << k_task_list_key_path << "\\3]\r\n";
    std::string said;
    ASSERT_EQ(regtool({"import", import}, said), 0) << said;
    // Task 3 still runs in the server until its stop; task 1 beside it too.
    ASSERT_TRUE(replaced(first_, out_ + "/three.html", 2));
    ASSERT_TRUE(replaced(first_, out_ + "/one.html", 1));
    const std::uint32_t later = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(replaced(first_, out_ + "/one.html", 1));
    EXPECT_EQ(end(first_), 0);

    std::string exported;
    ASSERT_EQ(regtool({"export"}, exported), 0) << exported;
    EXPECT_EQ(exported.find("TaskList\\3]"), std::string::npos) << exported;
    EXPECT_EQ(exported.find("TaskList\\2]"), std::string::npos) << exported;
    qvdoc_task_list tasks;
    ASSERT_TRUE(load_task_list(tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->Id, 1u);
    EXPECT_GE(tasks[0]->LastRun, later) << "task 1's runs are stored as before";
    EXPECT_EQ(count_of(log_text(), "Task 3 was removed from the task store " + db_ + " while the server ran"), 1u)
        << log_text();
}

// The store's writes fail (EIO, from the failing-call library preloaded into
// the server) while the server runs a task every 3 seconds: its pages go on,
// one line says the fault, and once the store writes again the server says so
// and its runs are stored.
TEST_F(StoreServerTest, AStoreThatFailsIsSaidOnceAndCaughtUpWhenItWritesAgain) {
    store_tasks({"plant"});
    const std::string fault = root_ + "/fault-on";
    ASSERT_TRUE(start(first_, failing_calls::preload_env("pwrite," + registry_ + ",EIO,0,-1;fsync," + registry_ + ",EIO,0,-1",
                                                         fault)));
    ASSERT_TRUE(replaced(first_, out_ + "/plant.html", 1)) << joined(first_.take_lines());

    std::ofstream(fault) << "on\n";
    ASSERT_TRUE(replaced(first_, out_ + "/plant.html", 4)) << "the pages go on";
    const std::string error = "Error writing the task store: " + db_ + ": disk I/O error (Input/output error)\r\n";
    EXPECT_EQ(count_of(log_text(), "Error writing the task store"), 1u) << log_text();
    EXPECT_EQ(count_of(log_text(), error), 1u) << log_text();

    fs::remove(fault);
    const std::uint32_t mended = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_TRUE(until(first_, [&] { return log_text().find("The task store is written again: " + db_ + "\r\n") != std::string::npos; }))
        << log_text();
    EXPECT_EQ(end(first_), 0);
    EXPECT_EQ(count_of(log_text(), "Error writing the task store"), 1u) << log_text();
    EXPECT_EQ(log_text().find("is not stored"), std::string::npos) << log_text();

    qvdoc_task_list tasks;
    ASSERT_TRUE(load_task_list(tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_GE(tasks[0]->LastRun + 3, mended);
}

}  // namespace
