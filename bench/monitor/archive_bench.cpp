// Archive reads on a node with two million records: paged reads from a key
// found by binary search (of every record and of one channel), values at a
// time, and for comparison the obvious alternative of scanning the file from
// its start for the first page.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "monitor/api/qv_interfaces.h"
#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "bench/bench_archive.h"

namespace {

constexpr std::uint32_t base = 1700000000;
constexpr std::uint64_t record_count = 2000000;   // 8 channels, one record each a second
constexpr int channels = 8;

struct bench_node {
    std::string folder;
    IBwRegArchive* archive = nullptr;

    bench_node() {
        char tmpl[] = "/tmp/pw-bench-XXXXXX";
        folder = mkdtemp(tmpl);
        write_bench_archive(folder + "/archive.bin", record_count, [](std::uint64_t i) {
            knv_arc_record r{};
            r.seconds = static_cast<std::uint32_t>(base + i / channels);
            r.channel = static_cast<std::uint16_t>(i % channels);
            float v = static_cast<float>(i % 1000);
            std::memcpy(r.value, &v, 4);
            return r;
        });
        qv_register_servers();
        qv_set_local_node(folder);
        IqvKNV* knv = nullptr;
        if (FAILED(CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_SERVER, IID_IqvKNV, reinterpret_cast<void**>(&knv)))) std::abort();
        IUnknown* unk = nullptr;
        knv->GetArchive(&unk);
        unk->QueryInterface(IID_IBwRegArchive, reinterpret_cast<void**>(&archive));
        unk->Release();
        knv->Release();
    }
    ~bench_node() {
        archive->Release();
        std::filesystem::remove_all(folder);
    }
};

bench_node& node() {
    static bench_node n;
    return n;
}

knv_arc_key key_at(std::uint32_t s) {
    knv_arc_key k{};
    k.seconds = s;
    return k;
}

void BM_ReadRecordsPage(benchmark::State& state) {
    auto& n = node();
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, record_count / channels - 200);
    std::vector<knv_arc_record> page(1024);
    knv_arc_key end = key_at(0xFFFFFFFFu);
    std::int64_t records = 0;
    for (auto _ : state) {
        knv_arc_key start = key_at(base + pick(rng));
        int got = 0, status = 0;
        n.archive->ReadRecords(&start, &end, 0, nullptr, nullptr, 1024, &got, page.data(), &status);
        records += got;
        benchmark::DoNotOptimize(page.data());
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadRecordsPage);

void BM_ReadRecordsOneChannel(benchmark::State& state) {
    auto& n = node();
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> pick(0, record_count / channels - 2000);
    std::vector<knv_arc_record> page(1024);
    std::uint16_t ch[] = {5};
    knv_arc_channel_list list{1, ch};
    knv_arc_key end = key_at(0xFFFFFFFFu);
    std::int64_t records = 0;
    for (auto _ : state) {
        knv_arc_key start = key_at(base + pick(rng));
        int got = 0, status = 0;
        n.archive->ReadRecords(&start, &end, 0, &list, nullptr, 1024, &got, page.data(), &status);
        records += got;
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadRecordsOneChannel);

// A read of one channel whose attribute filter lets none of its records
// through, one record a page at most, over the last 100,000 records: the
// read looks through them all and finds nothing.
void BM_ReadRecordsOneChannelNonePass(benchmark::State& state) {
    auto& n = node();
    std::vector<knv_arc_record> page(1);
    std::uint16_t ch[] = {5};
    std::uint8_t at[] = {1};
    knv_arc_channel_list list{1, ch};
    knv_arc_attr_list attrs{1, at, 64, 0};
    knv_arc_key end = key_at(0xFFFFFFFFu);
    for (auto _ : state) {
        knv_arc_key start = key_at(base + (record_count - 100000) / channels);
        int got = 0, status = 0;
        n.archive->ReadRecords(&start, &end, 0, &list, &attrs, 1, &got, page.data(), &status);
        if (got != 0) state.SkipWithError("a record passed");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReadRecordsOneChannelNonePass);

void BM_ReadValuesAt(benchmark::State& state) {
    auto& n = node();
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::uint32_t> pick(1, record_count / channels - 1);
    std::uint16_t ch[channels] = {0, 1, 2, 3, 4, 5, 6, 7};
    std::uint8_t at[channels] = {};
    knv_arc_attr_list attrs{channels, at, 64, 0};
    knv_arc_record out[channels];
    for (auto _ : state) {
        int status = 0;
        n.archive->ReadValuesAt(knv_time{base + pick(rng), 0}, knv_time{0, 0}, channels, ch, 0, &attrs, out, &status);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * channels);
}
BENCHMARK(BM_ReadValuesAt);

// An archive of N and 4N records read from its first key to its end in pages
// of 65,536, with the fitted growth: records per second should stay flat.
// Arg 1: every record (0), or the records of one channel of the eight (1).
void BM_ArchiveReadAllGrowth(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const bool one = state.range(1) != 0;
    std::uint16_t three[] = {3};
    knv_arc_channel_list list{1, three};
    const std::uint64_t expected = one ? count / channels : count;
    char tmpl[] = "/tmp/pw-bench-XXXXXX";
    const std::string folder = mkdtemp(tmpl);
    write_bench_archive(folder + "/archive.bin", count, [](std::uint64_t i) {
        knv_arc_record r{};
        r.seconds = static_cast<std::uint32_t>(base + i / channels);
        r.channel = static_cast<std::uint16_t>(i % channels);
        return r;
    });
    qv_register_servers();
    qv_set_local_node(folder);
    com_ptr<IqvKNV> knv;
    if (FAILED(CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_SERVER, IID_IqvKNV, knv.put_void()))) std::abort();
    com_ptr<IUnknown> unk;
    knv->GetArchive(unk.put());
    auto archive = com_query<IBwRegArchive>(unk.get());
    std::vector<knv_arc_record> page(65536);
    for (auto _ : state) {
        knv_arc_key start = key_at(0);
        std::uint64_t got_all = 0;
        for (;;) {
            knv_arc_key end = key_at(0xFFFFFFFFu);
            int got = 0, status = 0;
            if (FAILED(archive->ReadRecords(&start, &end, 0, one ? &list : nullptr, nullptr, 65536, &got, page.data(), &status)) ||
                status != 0) {
                state.SkipWithError("read failed");
                break;
            }
            got_all += static_cast<std::uint64_t>(got);
            if (got < 65536) break;
            // The key after the last record: its attribute (0 here) plus one.
            start = page[65535];
            start.milliseconds &= knv_ms_mask;
            start.flags = static_cast<std::uint8_t>((start.flags & knv_arc_attr_mask) + 1);
        }
        if (got_all != expected) state.SkipWithError("records missing");
    }
    archive.reset();
    unk.reset();
    knv.reset();
    qv_set_local_node(node().folder);
    std::filesystem::remove_all(folder);
    state.SetComplexityN(static_cast<std::int64_t>(count));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}
BENCHMARK(BM_ArchiveReadAllGrowth)
    ->ArgNames({"records", "one_channel"})
    ->Args({1 << 19, 0})
    ->Args({1 << 21, 0})
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
// One channel's records at sizes past the processor's caches, where the
// smaller file of the pair above is read from them and the larger is not.
BENCHMARK(BM_ArchiveReadAllGrowth)
    ->ArgNames({"records", "one_channel"})
    ->Args({1 << 21, 1})
    ->Args({1 << 23, 1})
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// The alternative: read the file from its start until the start key, then the page.
void BM_LinearScanPage(benchmark::State& state) {
    auto& n = node();
    qv_archive_file f;
    f.open(n.folder + "/archive.bin", false);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, record_count / channels - 200);
    std::vector<knv_arc_record> buf(4096);
    std::int64_t records = 0;
    for (auto _ : state) {
        knv_arc_key start = key_at(base + pick(rng));
        std::uint64_t i = 0, total = f.count();
        int got = 0;
        while (i < total && got < 1024) {
            std::uint64_t k = std::min<std::uint64_t>(buf.size(), total - i);
            f.read(i, k, buf.data());
            for (std::uint64_t j = 0; j < k && got < 1024; ++j)
                if (knv_arc_key_compare(buf[j], start) >= 0) ++got;
            i += k;
        }
        records += got;
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_LinearScanPage)->Iterations(20);

}  // namespace
