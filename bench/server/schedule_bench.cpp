// The next-run computation: after every run, at every change of a task, and at
// every tick for a task whose days are excluded. Daily, periodic and shift
// schedules, the shift table at N and 4N entries, on an ordinary day and on the
// night the clocks go back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "server/schedule.h"
#include "tests/support/schedule_settings.h"
#include "tests/support/time_zone.h"

namespace {

// Central European time from the zone data, for the whole program.
std::uint32_t local(int y, int mo, int d, int h, int mi) {
    static time_zone_scope zone(k_rome);
    return static_cast<std::uint32_t>(local_time_at(y, mo, d, h, mi));
}

// From `from`, one computation a step of 7 minutes 13 seconds through a day.
void run(benchmark::State& state, const qvdoc_task_settings& s, const qvdoc_shift_table& shifts, std::uint32_t from) {
    std::uint32_t step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(compute_next_run(s, from + (step * 433) % 86400, shifts));
        ++step;
    }
}

qvdoc_shift_table defaults() { return qvdoc_shift_table(); }

void BM_NextRunDaily(benchmark::State& state) {
    run(state, scheduled(TF_DAILY, 2 * 3600 + 1800, 0), defaults(),
        state.range(0) ? local(2027, 10, 30, 12, 0) : local(2027, 6, 1, 0, 0));
}
BENCHMARK(BM_NextRunDaily)->Arg(0)->Arg(1)->ArgName("autumn_night");

void BM_NextRunPeriodic(benchmark::State& state) {
    run(state, scheduled(TF_PERIODIC, 0, 600), defaults(),
        state.range(0) ? local(2027, 10, 30, 12, 0) : local(2027, 6, 1, 0, 0));
}
BENCHMARK(BM_NextRunPeriodic)->Arg(0)->Arg(1)->ArgName("autumn_night");

// Today and tomorrow excluded: what the tick computes again twice a second.
void BM_NextRunExcludedDays(benchmark::State& state) {
    run(state, scheduled(TF_DAILY, 8 * 3600, 0, 0x01), defaults(), local(2027, 6, 2, 0, 0));
}
BENCHMARK(BM_NextRunExcludedDays);

// A shift table of N starts through the day; the plan is the next day's first.
void BM_NextRunShiftsGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/pw-bench-shifts.lst";
    {
        std::ofstream f(path);
        for (int i = 0; i < n; ++i) f << (i * 1440 / n) / 60 << ":" << (i * 1440 / n) % 60 << "\n";
    }
    qvdoc_shift_table shifts;
    shifts.load(path);
    std::remove(path.c_str());
    const std::uint32_t late = local(2027, 6, 1, 23, 59);
    for (auto _ : state) benchmark::DoNotOptimize(compute_next_run(scheduled(TF_SHIFTS, 0, 0), late, shifts));
    state.SetComplexityN(n);
}
BENCHMARK(BM_NextRunShiftsGrowth)->Arg(24)->Arg(96)->Complexity();

}  // namespace
