// The wire form of one stream message alone, without a daemon: a message as
// the daemon sends it (pages of 1024 records, N records in all) written
// field by field in its wire form, and parsed and decoded again as the
// client takes it;
// three channels in turn, or one; in the form of earlier daemons (0) or the
// compact one (1). Growth is per record (N and 4N).
//
// A program of its own: it holds the protocol's messages, which the remote
// benchmarks' client module brings along again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/node/knv_wire.h"

namespace {

constexpr std::uint32_t base = 1700000000;
constexpr int message_page = 1024;

std::vector<knv_arc_record> message_records(std::size_t n, bool one_channel) {
    std::vector<knv_arc_record> r(n);
    for (std::size_t i = 0; i < n; ++i) {
        r[i] = knv_arc_record{};
        r[i].seconds = base + std::uint32_t(i / 3);
        r[i].channel = one_channel ? 2 : std::uint16_t(1 + i % 3);
        float v = float(i % 1000) / 10.0f;
        std::memcpy(r[i].value, &v, 4);
    }
    return r;
}

void put_message(const std::vector<knv_arc_record>& r, pagewell::knv::RecordPages& m, bool compact) {
    for (std::size_t at = 0; at < r.size(); at += message_page)
        knv_page_put(r.data() + at, int(std::min<std::size_t>(message_page, r.size() - at)), *m.add_pages(), compact);
}

void BM_PageEncode(benchmark::State& state) {
    auto n = static_cast<std::size_t>(state.range(0));
    std::vector<knv_arc_record> r = message_records(n, state.range(1) != 0);
    const bool compact = state.range(2) != 0;
    std::string wire;
    for (auto _ : state) {
        wire.clear();
        for (std::size_t at = 0; at < r.size(); at += message_page) {
            const knv_page_entry page(r.data() + at, int(std::min<std::size_t>(message_page, r.size() - at)), 0, 0, compact);
            const std::size_t end = wire.size();
            wire.resize(end + page.size());
            page.write(reinterpret_cast<unsigned char*>(wire.data() + end));
        }
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(n));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PageEncode)->ArgsProduct({{8192, 32768}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

void BM_PageDecode(benchmark::State& state) {
    auto n = static_cast<std::size_t>(state.range(0));
    std::vector<knv_arc_record> r = message_records(n, state.range(1) != 0), out(n);
    pagewell::knv::RecordPages sent;
    put_message(r, sent, state.range(2) != 0);
    const std::string wire = sent.SerializeAsString();
    // One message parsed into again and again, as the client reads a
    // stream's messages (a new one each time timed the allocator's trimming).
    pagewell::knv::RecordPages m;
    for (auto _ : state) {
        if (!m.ParseFromString(wire)) {
            state.SkipWithError("the message did not parse");
            return;
        }
        std::size_t at = 0;
        for (const auto& page : m.pages()) {
            if (!knv_page_get(page, message_page, out.data() + at)) {
                state.SkipWithError("a page did not decode");
                return;
            }
            at += std::size_t(page.count());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(n));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PageDecode)->ArgsProduct({{8192, 32768}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
