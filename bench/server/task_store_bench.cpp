// Task saves run under the engine's lock and hold up the user interface, so
// their cost matters: saves per second, full and run-time, and a start-up load.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/task_store.h"

namespace {

// A private store for the run unless PAGEWELL_REGISTRY names one.
void use_temp_store() {
    static std::string dir;
    if (!dir.empty()) return;
    char tmpl[] = "/tmp/pw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    setenv("PAGEWELL_REGISTRY", dir.c_str(), 1);
    setenv("PAGEWELL_HOME", dir.c_str(), 1);
    std::atexit([] {
        reg_close_hives();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
}

rc_ptr<qvdoc_task> sample_task(std::uint32_t id) {
    rc_ptr<qvdoc_task> t = rc_make<qvdoc_task>();
    t->Id = id;
    t->Flags = TF_SCHEDULED | TF_PERIODIC | TF_PUBLISH;
    t->Period = 900;
    t->SrcPath = "/srv/pagewell/templates/shift.htm";
    t->DstPath = "/srv/pagewell/out/shift.htm";
    t->Ftp.Host = "127.0.0.1";
    t->Ftp.set_password("secret");
    t->MasterFile = "shift_0001.htm";
    for (int i = 0; i < 8; ++i) t->CurrentFiles.push_back("shift_0001_" + std::to_string(i) + ".png");
    t->OldFiles = t->CurrentFiles;
    return t;
}

void BM_TaskSave(benchmark::State& state) {
    use_temp_store();
    rc_ptr<qvdoc_task> t = sample_task(1);
    bool runtime_only = state.range(0) != 0;
    // A run-time save writes into the task's key; the full save makes it.
    if (!t->save(false)) state.SkipWithError("save failed");
    for (auto _ : state) {
        ++t->LastRun;
        if (!t->save(runtime_only)) state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(runtime_only ? "run-time save" : "full save");
}
BENCHMARK(BM_TaskSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LoadTaskList(benchmark::State& state) {
    use_temp_store();
    for (std::uint32_t id = 1; id <= 100; ++id)
        if (!sample_task(id)->save(false)) state.SkipWithError("save failed");
    for (auto _ : state) {
        qvdoc_task_list list;
        if (!load_task_list(list) || list.size() < 100) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.SetLabel("tasks loaded");
}
BENCHMARK(BM_LoadTaskList)->Unit(benchmark::kMillisecond);

// A task list of N tasks saved and loaded, at N and 4N: tasks per second
// should stay flat. The store holds exactly the N tasks while it runs.
void BM_TaskListSaveAndLoadGrowth(benchmark::State& state) {
    use_temp_store();
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::vector<rc_ptr<qvdoc_task>> tasks;
    for (std::uint32_t id = 1; id <= n; ++id) tasks.push_back(sample_task(100000 + id));
    {
        qvdoc_task_list old;
        load_task_list(old);
        for (auto& t : old) t->remove_key();
    }
    for (auto _ : state) {
        for (auto& t : tasks)
            if (!t->save(false)) state.SkipWithError("save failed");
        qvdoc_task_list list;
        if (!load_task_list(list) || list.size() != n) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(list.data());
    }
    for (auto& t : tasks) t->remove_key();
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TaskListSaveAndLoadGrowth)->Arg(64)->Arg(256)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
