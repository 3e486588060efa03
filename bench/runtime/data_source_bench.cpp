// Statistics over 1,000,000 archive records of one node through the data
// source, beside a plain sequential read of the same archive file into the
// same sums in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "bench/bench_archive.h"
#include "runtime/knv_data_source.h"

namespace {

// Gets the count, sum, sum of squares and extremes of one channel's records in two ways, by a
// statistics call on the data source and by a plain buffered read of the archive file. Both sides
// share the project that the first call of project() builds in a temporary folder. Each benchmark
// fetches it before its timed loop, so building the files and resolving the channel stay out of
// the figures.
constexpr std::uint32_t base = 1700000000;
constexpr std::uint32_t record_count = 1000000;   // one record a second on channel 3

struct bench_project {
    std::string folder;
    knv_project_map map;
    knv_runtime_data_source source;
    anyval ref;

    bench_project() {
        char tmpl[] = "/tmp/pw-bench-rt-XXXXXX";
        folder = mkdtemp(tmpl);
        std::filesystem::create_directory(folder + "/Bench");
        // Each unnamed stream is destroyed at the end of its statement, which flushes and closes
        // the file before the map or the node reads it.
        std::ofstream(folder + "/bench.qvp") << "attribute 0 Value\nnode 0 Bench\nobject 0 Plant\nchannel 3 TEMP type=0\n";
        std::ofstream(folder + "/Bench/node.txt") << "time 2023-11-14T22:13:20\nvalue 3 0 f 1\n";
        write_bench_archive(folder + "/Bench/archive.bin", record_count, [](std::uint64_t i) {
            knv_arc_record r{};
            // Record i lies i seconds after base and holds i modulo 1000, so record 1,234 has the
            // time 1700001234 and the value 234.
            r.seconds = static_cast<std::uint32_t>(base + i);
            r.channel = 3;
            float v = static_cast<float>(i % 1000);
            std::memcpy(r.value, &v, 4);
            return r;
        });
        qv_register_servers();
        qv_set_local_node(folder + "/Bench");
        if (!map.load((folder + "/bench.qvp").c_str())) std::abort();
        source.attach(&map, &map);
        // Resolved once and kept in ref, so that the timed calls don't look TEMP up by name again.
        if (!source.make_channel_ref(anyval_make_string("TEMP").get(), anyval_make_int(0).get(),
                                     anyval_make_int(0).get(), nullptr, ref))
            std::abort();
    }
};

bench_project& project() {
    // Kept to the end, since the servers outlive main; only its folder goes.
    static bench_project* p = [] {
        auto* made = new bench_project;
        // A heap copy that is never freed, so the exit handler can still read the name whatever
        // has been destroyed by then.
        static const std::string* doomed = new std::string(made->folder);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*doomed, ec);
        });
        return made;
    }();
    return *p;
}

void run_statistics(benchmark::State& state, int mode) {
    auto& p = project();
    // The last record is at base + 999,999, so an end of base + 1,000,000 takes in all of them
    // whether or not the end itself counts.
    anyval t1 = anyval_make_float(base), t2 = anyval_make_float(base + record_count);
    xfn_stat_accumulator acc;
    for (auto _ : state) {
        // The count is compared in mode 0 only; in mode 1 the call's own result decides.
        if (!p.source.statistics(p.ref.get(), t1.get(), t2.get(), mode, &acc) || (mode == 0 && acc.count != record_count))
            state.SkipWithError("statistics failed");
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
}

void BM_StatisticsThroughDataSource(benchmark::State& state) { run_statistics(state, 0); }
BENCHMARK(BM_StatisticsThroughDataSource)->Unit(benchmark::kMillisecond);

void BM_TimeWeightedStatisticsThroughDataSource(benchmark::State& state) { run_statistics(state, 1); }
BENCHMARK(BM_TimeWeightedStatisticsThroughDataSource)->Unit(benchmark::kMillisecond);

// The obvious alternative: read the file front to back and sum what it holds.
void BM_PlainSequentialRead(benchmark::State& state) {
    auto& p = project();
    std::vector<knv_arc_record> buf(65536);
    for (auto _ : state) {
        std::FILE* f = std::fopen((p.folder + "/Bench/archive.bin").c_str(), "rb");
        if (!f) {
            state.SkipWithError("open failed");
            break;
        }
        std::fseek(f, qv_archive_file::header_size, SEEK_SET);
        xfn_stat_accumulator acc;
        std::size_t n;
        // fread returns whole records, at most 65,536 a turn, and the last turn may fill only part
        // of the buffer, hence the loop to n.
        while ((n = std::fread(buf.data(), sizeof(knv_arc_record), buf.size(), f)) > 0) {
            for (std::size_t i = 0; i < n; ++i) {
                const knv_arc_record& r = buf[i];
                if (r.channel != 3) continue;
                double v = knv_arc_record_value(r);
                // The mask keeps just the millisecond bits of the field; 250 of them add 0.25 to
                // the seconds.
                double t = r.seconds + (r.milliseconds & knv_ms_mask) / 1000.0;
                acc.sum += v;
                acc.sum_sq += v * v;
                // The first record sets both extremes, whatever the accumulator started with, so
                // count may only grow after both tests. The strict comparison keeps the earliest
                // time among equals: 999 comes up a thousand times, and time_max stays at base +
                // 999.
                if (acc.count == 0 || v > acc.maximum) {
                    acc.maximum = v;
                    acc.time_max = t;
                }
                if (acc.count == 0 || v < acc.minimum) {
                    acc.minimum = v;
                    acc.time_min = t;
                }
                acc.count += 1;
            }
        }
        std::fclose(f);
        if (acc.count != record_count) state.SkipWithError("short read");
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
}
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond);

}  // namespace
