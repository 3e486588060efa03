// The task list's refresh. The first tick after start marks every task
// changed, and the refresh that follows writes every row: its time at N and
// 4N tasks (goal: 6,400 rows in under 100 ms), and the longest that another
// thread waited for the engine's lock meanwhile. A burst of due tasks
// refreshes once per notice with one row changed: its time per refresh.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include "res/res.h"
#include "server/task.h"
#include "ui/doc.h"
#include "ui/globals.h"
#include "ui/task_image_list.h"
#include "ui/task_list_view.h"

namespace {

void make_application() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The store lives in memory where it can: the set-up saves every task.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp ? tmp : "/tmp");
        static std::string dir = base + "/pw-bench-ui-XXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        setenv("PAGEWELL_REGISTRY", (dir + "/registry").c_str(), 1);
        setenv("PAGEWELL_HOME", dir.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        static int argc = 1;
        static char name[] = "bench_ui_task_list";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        g_taskImageList = new task_image_list;
        if (g_taskImageList->create(res_load_bitmap(IDB_TASK_STATES), 16)) g_taskImageList->set_overlay_image(8, 1);
        return a;
    }();
    (void)app;
}

// A document with n tasks and its window, kept for the whole run (they are
// made once for each n, and never taken down: the program ends with them).
struct task_list {
    CPagewellDoc doc;
    CTaskListView view;
    std::uint32_t stamp = 1780000000u;

    explicit task_list(int n) {
        for (int i = 0; i < n; ++i) {
            qvdoc_task_settings s;
            s.reset();
            s.Flags = TF_SCHEDULED | TF_PERIODIC | TF_PRINT;
            s.Period = 3600;
            s.SrcPath = "/srv/reports/plant" + std::to_string(i) + ".htm";
            s.DstPath = "/srv/out/plant" + std::to_string(i) + ".htm";
            doc.engine().add_task(s);
        }
        view.Create();
        view.resize(1000, 700);
        view.OnInitialUpdate(&doc);
        view.show();
        QApplication::processEvents();
    }
    // Marks every task (or only the one at index one) changed with a new next run.
    void change(int one = -1) {
        CriticalSectionLock lock(doc.engine().lock());
        const auto& tasks = doc.engine().tasks();
        stamp += 61;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (one >= 0 && i != static_cast<std::size_t>(one)) continue;
            tasks[i]->NextRun = stamp + static_cast<std::uint32_t>(i);
            doc.engine().mark_changed(*tasks[i]);
        }
    }
};

task_list& list_of(int n) {
    make_application();
    static std::map<int, task_list*> lists;
    task_list*& l = lists[n];
    if (!l) l = new task_list(n);
    return *l;
}

// Takes the engine's lock again and again from another thread; the longest wait.
class lock_prober {
public:
    explicit lock_prober(critical_section& lock) : thread_([this, &lock] {
        while (!stop_.load()) {
            auto t0 = std::chrono::steady_clock::now();
            { CriticalSectionLock g(lock); }
            auto waited = std::chrono::steady_clock::now() - t0;
            if (waited > longest_) longest_ = waited;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }) {}
    double stop_ms() {
        stop_ = true;
        thread_.join();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::duration longest_{};
    std::thread thread_;
};

void BM_FirstTaskListRefresh(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    task_list& l = list_of(n);
    double longest_wait = 0;
    for (auto _ : state) {
        state.PauseTiming();
        l.change();
        state.ResumeTiming();
        lock_prober prober(l.doc.engine().lock());
        l.doc.RefreshChangedTasks();
        QApplication::processEvents();
        longest_wait = std::max(longest_wait, prober.stop_ms());
    }
    if (l.view.topLevelItem(n - 1)->text(5).isEmpty()) state.SkipWithError("the last row was not written");
    state.counters["lock_wait_ms"] = longest_wait;
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FirstTaskListRefresh)->Arg(1600)->Arg(6400)->Complexity()->Unit(benchmark::kMillisecond);

void BM_TaskListRefreshOfOneRow(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    task_list& l = list_of(n);
    int at = 0;
    for (auto _ : state) {
        state.PauseTiming();
        at = (at + 997) % n;  // all over the list, as runs in list order are not
        l.change(at);
        state.ResumeTiming();
        l.doc.RefreshChangedTasks();
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_TaskListRefreshOfOneRow)->Arg(1600)->Arg(6400)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace
