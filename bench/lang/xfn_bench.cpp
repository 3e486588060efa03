// The general functions over large lists: statistics and FORMAT.
#include <benchmark/benchmark.h>

#include "lang/xfn_general.h"
#include "tests/lang/evl_tree_util.h"

using namespace evl_tree;

namespace {

constexpr std::int32_t kElements = 100000;

// Integers and floats alternate, so the functions meet both types: the list starts 0, 0.5, 2, 1.5,
// 4, 2.5.
anyval big_list() {
    anyval v = anyval::adopt(anyval_new_vector());
    auto& e = *v->get_vector();
    e.reserve(kElements);
    for (std::int32_t i = 0; i < kElements; ++i)
        e.push_back(i % 2 ? anyval_make_float(i * 0.5) : anyval_make_int(i));
    return v;
}

// Fills in the binding of the calls that f depends on. It runs once, after the tree is built and
// before the timed loop, so the lookup by name is not measured.
void bind_general(evl_user_function* f) {
    for (auto& dep : f->dependencies)
        xfn_general_library.lookup(dep->name.c_str(), static_cast<std::int32_t>(dep->name.size()), dep->binding);
}

// STDEV(v) with v holding 100,000 numbers.
void BM_StatisticsOverList(benchmark::State& state, const char* fn) {
    cell v = new_cell();
    v->value = big_list();
    auto f = function("S", call(fn, {rd(v)}));
    bind_general(f.get());
    for (auto _ : state) {
        // An unchanged expression can answer from its cached value, so the readers of v are marked
        // stale first; otherwise the loop could time the cache instead of the function.
        v->invalidate_readers();
        outcome o = run(f.get());
        if (!o.ok) state.SkipWithError(o.error.c_str());
        benchmark::DoNotOptimize(o.value);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
    state.SetLabel("elements");
}
BENCHMARK_CAPTURE(BM_StatisticsOverList, STDEV, "STDEV")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatisticsOverList, MAX, "MAX")->Unit(benchmark::kMillisecond);

// var s; for i = 0 to 99999 do s = FORMAT('%10.3f', v[i])
void BM_FormatEachElement(benchmark::State& state) {
    cell v = new_cell(), i = new_cell(), s = new_cell();
    v->value = big_list();
    // The loop includes its upper bound, so it ends at 99999, the last index of the list.
    auto f = function("F", for_(i, num(0), num(kElements - 1),
                                 set(s, call("FORMAT", {str("%10.3f"), at(rd(v), rd(i))}))));
    bind_general(f.get());
    for (auto _ : state) {
        // Drops the cached results in the body, so that the whole loop runs again.
        evl_invalidate_chain(f->body.get());
        outcome o = run(f.get());
        if (!o.ok) state.SkipWithError(o.error.c_str());
        // The formatted text lands in s. After a full run it comes from index 99999, whose value
        // 49999.5 gives "49999.500" with one blank in front to fill ten places.
        benchmark::DoNotOptimize(s->value);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
    state.SetLabel("elements");
}
BENCHMARK(BM_FormatEachElement)->Unit(benchmark::kMillisecond);

}  // namespace
