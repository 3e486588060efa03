// The scheduler ticks twice a second for as long as the server runs, so its
// cost with nothing due is paid all day: time per idle tick and the share of
// one core it takes (goal: below 0.1 %). Also the engine's cost of one run
// with a stand-in page (numbering, template read, copy, store saves), and the
// growth of what the server does all day at N and 4N: the command channels'
// poll and the old files whose deletion waits.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "monitor/monitor.h"
#include "server/task_manager.h"
#include "tests/server/engine_fakes.h"
#include "tests/support/engine_probe.h"
#include "tests/support/files.h"

namespace {

std::string temp_root() {
    static std::string dir;
    if (!dir.empty()) return dir;
    char tmpl[] = "/tmp/pw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    setenv("PAGEWELL_REGISTRY", (dir + "/registry").c_str(), 1);
    setenv("PAGEWELL_HOME", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/out");
    std::ofstream(dir + "/t.htm") << "<html>IMAGES=2\n";
    std::atexit([] {
        reg_close_hives();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

qvdoc_task_settings hourly(const std::string& root, int n) {
    qvdoc_task_settings s;
    s.reset();
    s.Flags = TF_SCHEDULED | TF_PERIODIC | TF_PRINT;
    s.Period = 3600;
    s.SrcPath = root + "/t.htm";
    s.DstPath = root + "/out/r" + std::to_string(n) + ".htm";
    return s;
}

void BM_IdleTick100Tasks(benchmark::State& state) {
    std::string root = temp_root();
    fake_world world;
    fake_factory factory(world);
    qvdoc_task_manager engine(&factory);
    std::uint32_t ticks = 0;
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 10;
    tm.tm_min = 1;
    tm.tm_isdst = -1;
    const auto start = static_cast<std::uint32_t>(std::mktime(&tm));  // nothing due before 11:00
    // Two ticks a second, as the thread runs them, within the half hour that follows.
    engine.set_clock([&] { return start + (ticks / 2) % 1800; });
    for (int i = 0; i < 100; ++i) engine.add_task(hourly(root, i));
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    for (auto _ : state) {
        engine.scheduler_tick();
        ++ticks;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    double cpu_ns = (c1.tv_sec - c0.tv_sec) * 1e9 + (c1.tv_nsec - c0.tv_nsec);
    if (world.writes.load() != 0) state.SkipWithError("a task ran");
    // CPU microseconds per minute of the server's life (120 ticks); 0.1 % of a core is 60000.
    if (state.iterations() > 0)
        state.counters["cpu_us_per_min"] = cpu_ns / static_cast<double>(state.iterations()) * 120.0 / 1000.0;
}
BENCHMARK(BM_IdleTick100Tasks);

void BM_OneRunWithStandInPage(benchmark::State& state) {
    std::string root = temp_root();
    fake_world world;
    world.page_filler = 64 * 1024;
    fake_factory factory(world);
    qvdoc_task_manager engine(&factory);
    std::uint32_t now = 1780000000u;
    engine.set_clock([&] { return now; });
    rc_ptr<qvdoc_task> t = engine.add_task(hourly(root, 1000));
    for (auto _ : state) {
        engine.run_now(t.get(), false);
        now += 1;
        engine.scheduler_tick();
        // As the print thread would, so the run's files retire and are deleted.
        CriticalSectionLock guard(engine.lock());
        t->State &= ~TS_PRINT_PENDING;
    }
}
BENCHMARK(BM_OneRunWithStandInPage)->Unit(benchmark::kMillisecond);

// One task run by command per channel of the node on this computer, N
// channels: one poll of the link (the batch of N requests, the node's read of
// each, the test of each task), as the command thread does each second.
void BM_CommandPollGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string root = temp_root() + "/cmd" + std::to_string(n);
    std::filesystem::create_directories(root + "/Node");
    {
        std::ofstream project(root + "/plant.qvp");
        project << "attribute 0 Value\nnode 0 Node\nobject 0 Plant\n";
        std::ofstream values(root + "/Node/node.txt");
        values << "time 2026-03-01T10:00:00.000\n";
        for (int c = 0; c < n; ++c) {
            project << "channel " << c << " C" << c << " type=1\n";
            values << "value " << c << " 0 i 0\n";
        }
    }
    qv_register_servers();
    qv_set_local_node(root + "/Node");
    qvdoc_task_manager engine;
    std::uint32_t now = 1780000000u;
    engine.set_clock([&] { return now; });
    for (int c = 0; c < n; ++c) {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_BY_COMMAND;
        s.SrcPath = root + "/t.htm";
        s.DstPath = root + "/out/r" + std::to_string(c) + ".htm";
        s.Cmd.Project = root + "/plant.qvp";
        s.Cmd.NodeID = 0;
        s.Cmd.ChannelID = c;
        s.Cmd.AttrID = 0;
        s.Cmd.ChannelType = 1;
        s.Cmd.Value = 1;  // the channels read 0: nothing runs, nothing is reset
        engine.add_task(s);
    }
    probe(engine).poll_cmd_links();  // connects
    for (auto _ : state) {
        now += 1;
        probe(engine).poll_cmd_links();
    }
    {
        CriticalSectionLock guard(engine.lock());
        for (const auto& t : engine.tasks())
            if (t->State & TS_RUN) state.SkipWithError("a task was marked");
    }
    engine.stop();
    qv_set_local_node("");
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CommandPollGrowth)->Arg(1000)->Arg(4000)->Complexity()->Unit(benchmark::kMicrosecond);

// A task with N old files that cannot be deleted yet (their folder is
// immutable): the first ten minutes of the housekeeping passes that the
// scheduler makes every 5 seconds, each of which looks at the task's old
// files. One iteration, so that each N starts from the same state.
void BM_WaitingOldFilesTenMinutesGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string root = temp_root() + "/old" + std::to_string(n);
    std::filesystem::create_directories(root + "/out");
    fake_world world;
    fake_factory factory(world);
    qvdoc_task_manager engine(&factory);
    std::uint32_t now = 1780000000u;
    engine.set_clock([&] { return now; });
    qvdoc_task_settings s = hourly(root, 0);
    s.DstPath = root + "/out/r.htm";
    rc_ptr<qvdoc_task> task = engine.add_task(s);
    {
        CriticalSectionLock guard(engine.lock());
        for (int i = 0; i < n; ++i) {
            std::string name = "r_" + std::to_string(i) + ".png";
            std::ofstream(root + "/out/" + name) << "x";
            task->OldFiles.push_back(name);
        }
    }
    if (!set_immutable(root + "/out", true)) {
        state.SkipWithError("the folder cannot be made immutable here");
        return;
    }
    probe(engine).delete_old_files(task.get());  // the first try of each
    for (auto _ : state) {
        for (int pass = 0; pass < 120; ++pass) {
            now += 5;
            probe(engine).delete_old_files(task.get());
        }
    }
    set_immutable(root + "/out", false);
    if (task->OldFiles.size() != static_cast<std::size_t>(n)) state.SkipWithError("an entry was dropped");
    engine.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    state.SetComplexityN(n);
}
BENCHMARK(BM_WaitingOldFilesTenMinutesGrowth)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(1)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace
