// Value creation and release, and the number text conversions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "core/anyval.h"
#include "core/numtext.h"

// The counter rises before the store, so v takes 1, 2, 3 and so on, and no store repeats the value
// before it.
static void BM_ValueSetInt(benchmark::State& state) {
    anyval v;
    std::int32_t i = 0;
    for (auto _ : state) {
        anyval_set_int(v, ++i);
        benchmark::DoNotOptimize(v.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueSetInt);

// The copy is made and destroyed inside the loop, so the time covers both the share and its
// release, while v keeps the value alive throughout.
static void BM_ValueShare(benchmark::State& state) {
    anyval v = anyval_make_float(1.5);
    for (auto _ : state) {
        anyval copy = v;
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueShare);

// The string outlives the loop, so its capacity can be reused. The factor changes d a little on
// every pass: after ten million passes it has grown from 1 to about 2.718.
static void BM_FormatDouble(benchmark::State& state) {
    std::string s;
    double d = 1.0;
    for (auto _ : state) {
        format_double(d, s);
        d *= 1.0000001;
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatDouble);

// The obvious alternative: snprintf "%g".
static void BM_SnprintfG(benchmark::State& state) {
    char buf[64];
    double d = 1.0;
    for (auto _ : state) {
        std::snprintf(buf, sizeof buf, "%g", d);
        // The same start and factor as in BM_FormatDouble, so both cases format the same run of
        // numbers.
        d *= 1.0000001;
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfG);

// The text carries a blank at both ends, a fraction and an exponent; its value is 12.345678.
static void BM_ParseDoubleStrict(benchmark::State& state) {
    double d = 0;
    for (auto _ : state) {
        bool ok = parse_double_strict(" 12345.678e-3 ", d);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDoubleStrict);

static void BM_Strtod(benchmark::State& state) {
    for (auto _ : state) {
        // strtod skips the leading blank and stops at the trailing one; the null end pointer means
        // that the stopping place is not reported.
        double d = std::strtod(" 12345.678e-3 ", nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Strtod);
