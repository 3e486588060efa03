// Merging 8 node archives of 1,000,000 records each through the multi-node
// archive adapter, in the pages a trend chart reads, beside reading the same
// records one node after another (the merge's goal: within 1.5 times that
// time) and memcpy of the same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/knv_values.h"
#include "runtime/multi_knv_archive.h"
#include "tests/support/memory_archive.h"

namespace {

constexpr int node_count = 8;
constexpr int per_node = 1000000;
constexpr std::size_t total = std::size_t(node_count) * per_node;

// Node i records channel 1 every 8 ms, i ms after the others before it, so
// every output record comes from another node than the one before. Disjoint:
// node i records every millisecond of its own time range, after node i - 1's.
std::vector<knv_arc_record> node_records(int node, bool disjoint = false) {
    std::vector<knv_arc_record> v;
    v.reserve(per_node);
    for (int j = 0; j < per_node; ++j) {
        std::uint64_t ms = disjoint ? std::uint64_t(node) * per_node + std::uint64_t(j)
                                    : std::uint64_t(j) * node_count + std::uint64_t(node);
        v.push_back(arc_record(1700000000u + std::uint32_t(ms / 1000), std::uint16_t(ms % 1000), 1, float(j)));
    }
    return v;
}

struct merge_setup {
    multi_knv_archive* adapter = multi_knv_archive::create();
    std::vector<memory_archive*> nodes;
    explicit merge_setup(bool disjoint = false) {
        for (int i = 0; i < node_count; ++i) {
            nodes.push_back(new memory_archive(node_records(i, disjoint)));
            nodes.back()->ignore_channel_list = true;   // one channel a node: no filtering
            adapter->add_channel(nodes.back(), nullptr, nullptr, 1);
        }
    }
    ~merge_setup() {
        adapter->Release();
        for (auto* n : nodes) n->Release();
    }
};

void merge_through_adapter(benchmark::State& state, merge_setup& setup) {
    const int page = static_cast<int>(state.range(0));
    std::vector<knv_arc_record> buf(static_cast<std::size_t>(page));
    for (auto _ : state) {
        knv_arc_key start = arc_record(0, 0, 0, 0);
        std::size_t got = 0;
        for (;;) {
            knv_arc_key end = arc_record(0xFFFFFFF0u, 0, 0, 0);
            int n = 0, status = 0;
            if (setup.adapter->ReadRecords(&start, &end, 0, nullptr, nullptr, page, &n, buf.data(), &status) != S_OK)
                state.SkipWithError("read failed");
            got += static_cast<std::size_t>(n);
            if (n < page) break;
            start = next_archive_key(buf[static_cast<std::size_t>(n - 1)]);
        }
        if (got != total) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total * sizeof(knv_arc_record)));
}
void BM_MergeThroughAdapter(benchmark::State& state) {
    static merge_setup setup;
    merge_through_adapter(state, setup);
}
BENCHMARK(BM_MergeThroughAdapter)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// The same amount where each node holds its own time range, one after another:
// the merge hands out each node's records in runs.
void BM_MergeDisjointThroughAdapter(benchmark::State& state) {
    static merge_setup setup(true);
    merge_through_adapter(state, setup);
}
BENCHMARK(BM_MergeDisjointThroughAdapter)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// The same records read one node after another, each node's archive paged
// from its first key to its end as the adapter pages it.
void BM_SequentialNodeReads(benchmark::State& state) {
    static merge_setup setup;
    const int page = static_cast<int>(state.range(0));
    std::vector<knv_arc_record> buf(static_cast<std::size_t>(page));
    for (auto _ : state) {
        std::size_t got = 0;
        for (memory_archive* node : setup.nodes) {
            knv_arc_key start = arc_record(0, 0, 0, 0);
            for (;;) {
                knv_arc_key end = arc_record(0xFFFFFFF0u, 0, 0xFFFF, 0, 63);
                int n = 0, status = 0;
                if (node->ReadRecords(&start, &end, 0, nullptr, nullptr, page, &n, buf.data(), &status) != S_OK)
                    state.SkipWithError("read failed");
                got += static_cast<std::size_t>(n);
                if (n < page) break;
                start = next_archive_key(buf[static_cast<std::size_t>(n - 1)]);
            }
        }
        if (got != total) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total * sizeof(knv_arc_record)));
}
BENCHMARK(BM_SequentialNodeReads)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// The same records through the adapter one node after another: an adapter
// holding one node each, so the pages and copies are the merge's and only the
// choice among nodes is left out.
void BM_SequentialThroughAdapter(benchmark::State& state) {
    static merge_setup setup;
    static std::vector<multi_knv_archive*> singles = [] {
        std::vector<multi_knv_archive*> v;
        for (memory_archive* node : setup.nodes) {
            v.push_back(multi_knv_archive::create());
            v.back()->add_channel(node, nullptr, nullptr, 1);
        }
        return v;
    }();
    const int page = static_cast<int>(state.range(0));
    std::vector<knv_arc_record> buf(static_cast<std::size_t>(page));
    for (auto _ : state) {
        std::size_t got = 0;
        for (multi_knv_archive* single : singles) {
            knv_arc_key start = arc_record(0, 0, 0, 0);
            for (;;) {
                knv_arc_key end = arc_record(0xFFFFFFF0u, 0, 0, 0);
                int n = 0, status = 0;
                if (single->ReadRecords(&start, &end, 0, nullptr, nullptr, page, &n, buf.data(), &status) != S_OK)
                    state.SkipWithError("read failed");
                got += static_cast<std::size_t>(n);
                if (n < page) break;
                start = next_archive_key(buf[static_cast<std::size_t>(n - 1)]);
            }
        }
        if (got != total) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total * sizeof(knv_arc_record)));
}
BENCHMARK(BM_SequentialThroughAdapter)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// Every record of the adapter (of the channels listed) in pages of 1024, as
// a trend reads them; the benchmark fails unless they are want.
void read_trend_pages(benchmark::State& state, multi_knv_archive* adapter, knv_arc_channel_list* list, std::size_t want) {
    std::vector<knv_arc_record> buf(1024);
    knv_arc_key start = arc_record(0, 0, 0, 0);
    std::size_t got = 0;
    for (;;) {
        knv_arc_key end = arc_record(0xFFFFFFF0u, 0, 0, 0);
        int n = 0, status = 0;
        if (adapter->ReadRecords(&start, &end, 0, list, nullptr, 1024, &n, buf.data(), &status) != S_OK)
            state.SkipWithError("read failed");
        got += static_cast<std::size_t>(n);
        if (n < 1024) break;
        start = next_archive_key(buf[1023]);
    }
    if (got != want) state.SkipWithError("records missing");
}

// The merge of N and 4N records over 8 nodes, in pages of 1024, with the
// fitted growth: records per second should stay flat.
void BM_MergeGrowth(benchmark::State& state) {
    const int per = static_cast<int>(state.range(0)) / node_count;
    std::vector<memory_archive*> nodes;
    multi_knv_archive* adapter = multi_knv_archive::create();
    for (int i = 0; i < node_count; ++i) {
        std::vector<knv_arc_record> v;
        v.reserve(static_cast<std::size_t>(per));
        for (int j = 0; j < per; ++j) {
            std::uint64_t ms = std::uint64_t(j) * node_count + std::uint64_t(i);
            v.push_back(arc_record(1700000000u + std::uint32_t(ms / 1000), std::uint16_t(ms % 1000), 1, float(j)));
        }
        nodes.push_back(new memory_archive(std::move(v)));
        nodes.back()->ignore_channel_list = true;
        adapter->add_channel(nodes.back(), nullptr, nullptr, 1);
    }
    const std::size_t want = std::size_t(per) * node_count;
    for (auto _ : state) read_trend_pages(state, adapter, nullptr, want);
    adapter->Release();
    for (auto* n : nodes) n->Release();
    state.SetComplexityN(static_cast<std::int64_t>(want));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * want));
}
BENCHMARK(BM_MergeGrowth)->Arg(1 << 20)->Arg(1 << 22)->Complexity()->Unit(benchmark::kMillisecond);

// A trend's merged read of one node whose channels were given rows against
// their own order (5, 1, 3 of 1, 2, 3 and 5, each second), N and 4N records
// in pages of 1024, with the fitted growth; node_reads_continued is the
// share of node reads that went on from the read before (1: no record read
// twice, and a remote node's stream goes on).
void BM_MergeOutOfOrderGrowth(benchmark::State& state) {
    const auto seconds = static_cast<std::uint32_t>(state.range(0) / 4);
    std::vector<knv_arc_record> v;
    v.reserve(std::size_t(seconds) * 4);
    for (std::uint32_t s = 0; s < seconds; ++s)
        for (std::uint16_t c : {1, 2, 3, 5}) v.push_back(arc_record(1700000000u + s, 0, c, float(s)));
    auto* node = new memory_archive(std::move(v));
    multi_knv_archive* adapter = multi_knv_archive::create();
    for (std::uint16_t c : {5, 1, 3}) adapter->add_channel(node, nullptr, nullptr, c);
    const std::uint16_t wanted[] = {0, 1, 2};
    knv_arc_channel_list list{3, wanted};
    const std::size_t want = std::size_t(seconds) * 3;
    for (auto _ : state) read_trend_pages(state, adapter, &list, want);
    const double later_reads = double(node->reads) - double(state.iterations());
    state.counters["node_reads_continued"] = later_reads > 0 ? double(node->continued) / later_reads : 0;
    adapter->Release();
    node->Release();
    state.SetComplexityN(static_cast<std::int64_t>(want));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * want));
}
BENCHMARK(BM_MergeOutOfOrderGrowth)->Arg(1 << 21)->Arg(1 << 23)->Complexity()->Unit(benchmark::kMillisecond);

// The same bytes copied once, from 8 sources into one buffer.
void BM_MemcpySameBytes(benchmark::State& state) {
    static std::vector<std::vector<knv_arc_record>> sources = [] {
        std::vector<std::vector<knv_arc_record>> s;
        for (int i = 0; i < node_count; ++i) s.push_back(node_records(i));
        return s;
    }();
    std::vector<knv_arc_record> out(total);
    for (auto _ : state) {
        std::size_t at = 0;
        for (auto& s : sources) {
            std::memcpy(out.data() + at, s.data(), s.size() * sizeof(knv_arc_record));
            at += s.size();
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total * sizeof(knv_arc_record)));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
