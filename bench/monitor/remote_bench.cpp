// Archive reads of 1,000,000 records from a node served by a node daemon
// (knv-node, its own process, on loopback) beside the same reads from the
// node in process: the interface's paged read (pages of 1024, as series and
// statistics page) and plain statistics through the data source. Each remote
// read reports its speed as a fraction of the same read in process in the
// same run ("of_in_process"; the goal is at least 0.25).
// BM_QuickCallRemote times the round trip of the quickest call.
#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "bench/bench_archive.h"
#include "monitor/api/qv_interfaces.h"
#include "monitor/monitor.h"
#include "monitor/node/knv_wire.h"
#include "runtime/knv_data_source.h"
#include "tests/monitor/node/node_daemon.h"

namespace {

constexpr std::uint32_t base = 1700000000;
constexpr std::uint32_t record_count = 1000000;   // one record a second on channel 3

struct bench_setup {
    std::string root;
    node_daemon daemon;
    bool ok = false;

    bench_setup() {
        char tmpl[] = "/tmp/pw-bench-remote-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/Bench");
        std::ofstream(root + "/Bench/node.txt") << "time 2023-11-14T22:13:20\nvalue 3 0 f 1\n";
        write_bench_archive(root + "/Bench/archive.bin", record_count, [](std::uint64_t i) {
            knv_arc_record r{};
            r.seconds = static_cast<std::uint32_t>(base + i);
            r.channel = 3;
            float v = static_cast<float>(i % 1000);
            std::memcpy(r.value, &v, 4);
            return r;
        });
        const char* body = "object 0 Plant\nchannel 3 TEMP type=0\n";
        std::ofstream(root + "/local.qvp") << "attribute 0 Value\nnode 0 Bench\n" << body;
        std::ofstream(root + "/remote.qvp") << "attribute 0 Value\nnode 0 Bench host=127.0.0.1\n" << body;
        qv_register_servers();
        qv_set_local_node(root + "/Bench");
        ok = daemon.start_for_client(root, root + "/remote.qvp", "Bench", "bench-token-of-the-remote-reads");
    }
    ~bench_setup() {
        daemon.stop();
        std::filesystem::remove_all(root);
    }
};

bench_setup& setup() {
    static bench_setup s;
    return s;
}

// Records a second of the in-process reads, by name.
std::map<std::string, double>& in_process_rates() {
    static std::map<std::string, double> m;
    return m;
}

// Times the loop on the wall clock (the remote read waits on another process)
// and reports the rate beside the in-process one of the same name.
template <class Read>
void measure(benchmark::State& state, const std::string& name, bool remote, Read read) {
    std::int64_t records = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::int64_t n = read();
        if (n != record_count) {
            state.SkipWithError("short read");
            return;
        }
        records += n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(records);
    double rate = secs > 0 ? records / secs : 0;
    state.counters["records_per_s"] = rate;
    if (!remote)
        in_process_rates()[name] = rate;
    else if (in_process_rates()[name] > 0)
        state.counters["of_in_process"] = rate / in_process_rates()[name];
}

com_ptr<IBwRegArchive> archive_on(bool remote) {
    com_ptr<IqvKNV> knv;
    if (remote) {
        COSERVERINFO server{0, u"127.0.0.1", nullptr, 0};
        MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
        CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi);
        knv.attach(static_cast<IqvKNV*>(qi.pItf));
    } else {
        qv_create_node_service(setup().root + "/Bench", IID_IqvKNV, knv.put_void());
    }
    com_ptr<IUnknown> unk;
    if (!knv || FAILED(knv->GetArchive(unk.put()))) return {};
    return com_query<IBwRegArchive>(unk.get());
}

void paged_read(benchmark::State& state, bool remote) {
    if (remote && !setup().ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    com_ptr<IBwRegArchive> archive = archive_on(remote);
    if (!archive) {
        state.SkipWithError("no archive");
        return;
    }
    std::vector<knv_arc_record> page(1024);
    measure(state, "paged", remote, [&]() -> std::int64_t {
        knv_arc_key start{}, end{};
        end.seconds = 0xFFFFFFFFu;
        std::int64_t total = 0;
        for (;;) {
            int n = 0, status = 0;
            if (FAILED(archive->ReadRecords(&start, &end, 0, nullptr, nullptr, 1024, &n, page.data(), &status)) || status) return -1;
            total += n;
            if (n < 1024 || !knv_key_successor(page[n - 1], start)) return total;
        }
    });
}

void BM_PagedReadInProcess(benchmark::State& state) { paged_read(state, false); }
BENCHMARK(BM_PagedReadInProcess)->Unit(benchmark::kMillisecond);
void BM_PagedReadRemote(benchmark::State& state) { paged_read(state, true); }
BENCHMARK(BM_PagedReadRemote)->Unit(benchmark::kMillisecond);

void statistics(benchmark::State& state, bool remote) {
    auto& s = setup();
    if (remote && !s.ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    knv_project_map map;
    knv_runtime_data_source source;
    anyval ref;
    if (!map.load((s.root + (remote ? "/remote.qvp" : "/local.qvp")).c_str())) {
        state.SkipWithError("no project");
        return;
    }
    source.attach(&map, &map);
    if (!source.make_channel_ref(anyval_make_string("TEMP").get(), anyval_make_int(0).get(), anyval_make_int(0).get(), nullptr,
                                 ref)) {
        state.SkipWithError("no channel");
        return;
    }
    anyval t1 = anyval_make_float(base), t2 = anyval_make_float(base + record_count);
    measure(state, "statistics", remote, [&]() -> std::int64_t {
        xfn_stat_accumulator acc;
        if (!source.statistics(ref.get(), t1.get(), t2.get(), 0, &acc)) return -1;
        return static_cast<std::int64_t>(acc.count);
    });
    source.detach();
}

void BM_StatisticsInProcess(benchmark::State& state) { statistics(state, false); }
BENCHMARK(BM_StatisticsInProcess)->Unit(benchmark::kMillisecond);
void BM_StatisticsRemote(benchmark::State& state) { statistics(state, true); }
BENCHMARK(BM_StatisticsRemote)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One page from a start of its own each time: a short read costs a stream.
void one_page(benchmark::State& state, bool remote) {
    if (remote && !setup().ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    com_ptr<IBwRegArchive> archive = archive_on(remote);
    if (!archive) {
        state.SkipWithError("no archive");
        return;
    }
    std::vector<knv_arc_record> page(1024);
    std::uint32_t at = 0;
    for (auto _ : state) {
        knv_arc_key start{}, end{};
        start.seconds = base + (at = (at + 7919) % (record_count - 2048));
        end.seconds = 0xFFFFFFFFu;
        int n = 0, status = 0;
        if (FAILED(archive->ReadRecords(&start, &end, 0, nullptr, nullptr, 1024, &n, page.data(), &status)) || n != 1024) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_OnePageInProcess(benchmark::State& state) { one_page(state, false); }
BENCHMARK(BM_OnePageInProcess)->Unit(benchmark::kMicrosecond);
void BM_OnePageRemote(benchmark::State& state) { one_page(state, true); }
BENCHMARK(BM_OnePageRemote)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The transport's floor: the quickest call there is (the node's state), one
// round trip to the daemon and back.
void BM_QuickCallRemote(benchmark::State& state) {
    if (!setup().ok) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    COSERVERINFO server{0, u"127.0.0.1", nullptr, 0};
    MULTI_QI qi{&IID_IqvKNV, nullptr, S_OK};
    CoCreateInstanceEx(CLSID_QvKNV, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi);
    com_ptr<IqvKNV> knv;
    knv.attach(static_cast<IqvKNV*>(qi.pItf));
    if (!knv) {
        state.SkipWithError("no node");
        return;
    }
    for (auto _ : state) {
        WORD up = 0;
        if (FAILED(knv->GetState(&up))) {
            state.SkipWithError("the call failed");
            return;
        }
    }
}
BENCHMARK(BM_QuickCallRemote)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
