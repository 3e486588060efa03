// Many tasks due every second on the real worker threads while another thread
// adds, changes, pauses, triggers and deletes tasks and a third reads the
// published copies. PAGEWELL_STRESS_SECONDS sets the length (default 3).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "engine_fakes.h"
#include "server/task_manager.h"
#include "tests/support/engine_probe.h"
#include "tests/support/temp_env.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Gives 3 when the variable is unset, zero, negative or has no leading number, since atoi returns
// 0 for such text.
int stress_seconds() {
    const char* s = std::getenv("PAGEWELL_STRESS_SECONDS");
    int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

class EngineStressTest : public temp_env_test {};

TEST_F(EngineStressTest, FiftyTasksEverySecondWithConcurrentChanges) {
    const int k_tasks = 50;
    fake_world world;
    world.page_filler = 64 * 1024;  // big enough that a copy in place would be caught half done
    fake_factory factory(world);
    std::string out = root_ + "/out", tmpl = root_ + "/t.htm";
    fs::create_directories(out);
    // The temporary stream closes at the end of this statement, so the template is complete on
    // disk before a task can read it.
    std::ofstream(tmpl) << "<html>IMAGES=1\n";

    auto settings = [&](int n, std::uint32_t period) {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_SCHEDULED | TF_PERIODIC;
        s.Period = period;
        s.SrcPath = tmpl;
        s.DstPath = out + "/r" + std::to_string(n) + ".htm";
        return s;
    };

    // Belongs to one thread at a time and so needs no lock: this thread fills it, the mutator
    // alone uses it while running, and this thread reads it again after the join.
    std::set<std::uint32_t> expected;
    {
        qvdoc_task_manager seed(&factory);
        for (int i = 0; i < k_tasks; ++i) expected.insert(seed.add_task(settings(i, 1))->Id);
    }

    // A second manager: start() loads what the seed stored, so the ids in expected hold here too.
    qvdoc_task_manager engine(&factory);
    engine.start();
    // Must come before the threads below: a failed ASSERT returns at once, and destroying a
    // joinable std::thread ends the program.
    ASSERT_EQ(probe(engine).running_threads(), 5);

    // One set() has to end both loops, so the event must stay set after the first waiter sees it.
    kernel_event done{true, false};
    std::atomic<int> half_pages{0}, pages_read{0}, ops{0};
    std::thread reader([&] {
        std::mt19937 rng(7);
        while (!done.wait(1)) {
            std::string path = out + "/r" + std::to_string(rng() % (k_tasks + 20)) + ".htm";
            if (!fs::exists(path)) continue;
            std::string page = read_whole_file(path);
            // The file went away between the check and the read. An empty file that still exists
            // goes on and counts as a half page.
            if (page.empty() && !fs::exists(path)) continue;
            ++pages_read;
            // The size test comes first because size() - 8 would wrap on a shorter page and
            // compare would throw.
            if (page.rfind("<html>", 0) != 0 || page.size() < 8 || page.compare(page.size() - 8, 8, "</html>\n") != 0)
                ++half_pages;
        }
    });

    std::thread mutator([&] {
        std::mt19937 rng(11);
        int next_name = k_tasks;
        while (!done.wait(2)) {
            ++ops;
            std::vector<std::uint32_t> ids(expected.begin(), expected.end());
            std::uint32_t id = ids.empty() ? 0 : ids[rng() % ids.size()];
            // The reference held in t keeps the task object alive even after delete_task drops the
            // list's own.
            rc_ptr<qvdoc_task> t = engine.find_task(id);
            switch (rng() % 6) {
                case 0:
                    // Names run from r50 to r69, then 70 % 70 starts again at r0, so several tasks
                    // can share one output path.
                    expected.insert(engine.add_task(settings(next_name++ % (k_tasks + 20), 1))->Id);
                    break;
                case 1:
                    // Keeps at least 25 tasks: with 26 one may go, with 25 none does.
                    if (t && expected.size() > k_tasks / 2) {
                        engine.delete_task(t.get());
                        expected.erase(id);
                    }
                    break;
                case 2:
                    if (t) engine.update_task(t.get(), settings(static_cast<int>(rng() % (k_tasks + 20)), 1 + rng() % 2));
                    break;
                case 3:
                    if (t) engine.run_now(t.get(), false);
                    break;
                case 4:
                    if (t) engine.pause_task(t.get(), true);
                    break;
                case 5:
                    if (t) engine.pause_task(t.get(), false);
                    break;
            }
        }
    });

    // The set time, and at least two runs a task on a busy machine (within a generous bound).
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        done.wait(100);
        auto elapsed = std::chrono::steady_clock::now() - begin;
        // The count is a total over all tasks, 100 writes for 50 tasks, not a check of each one.
        if (elapsed >= std::chrono::seconds(stress_seconds()) && world.writes.load() >= 2 * k_tasks) break;
        // Also caps the set length: 600 seconds asked for still ends at 300. Too few writes by
        // then fail the check further down.
        if (elapsed >= std::chrono::seconds(300)) break;
    }
    done.set();
    mutator.join();
    reader.join();
    {
        // The workers are still running, hence the lock. The comparison comes before stop(), which
        // empties the list.
        CriticalSectionLock guard(engine.lock());
        std::set<std::uint32_t> live;
        for (const auto& t : engine.tasks()) live.insert(t->Id);
        EXPECT_EQ(live, expected);
    }
    engine.stop();
    EXPECT_EQ(probe(engine).running_threads(), 0);

    std::printf("%d runs, %d operations, %d copies read\n", world.writes.load(), ops.load(), pages_read.load());
    EXPECT_EQ(half_pages.load(), 0);
    EXPECT_GT(pages_read.load(), 0);
    EXPECT_GT(ops.load(), 0);
    EXPECT_GE(world.writes.load(), 2 * k_tasks);

    // Every task that should be there is stored, and no deleted one came back.
    qvdoc_task_manager after(&factory);
    after.load();
    std::set<std::uint32_t> stored;
    for (const auto& t : after.tasks()) stored.insert(t->Id);
    EXPECT_EQ(stored, expected);

    for (auto& e : fs::directory_iterator(out)) {
        std::string name = e.path().filename().string();
        EXPECT_NE(name[0], '.') << "temporary file left: " << name;
        // Takes in the numbered pages as well as the copies at the output paths; images are passed
        // over.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".htm") == 0) {
            std::string page = read_whole_file(e.path().string());
            EXPECT_TRUE(page.size() > 8 && page.compare(page.size() - 8, 8, "</html>\n") == 0) << name;
        }
    }
    std::string log;
    for (auto& e : fs::directory_iterator(home_)) log += read_whole_file(e.path().string());
    EXPECT_EQ(log, "");
}

}  // namespace
