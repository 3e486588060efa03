// Compile-and-evaluate speed of whole texts, the kinds of work that
// bench/lang/compare.py runs beside the reference interpreters. Each iteration
// compiles the texts, binds the calls as the template processor does and
// evaluates once; the label is the value's text. BM_AllocsPerStep counts the
// allocations that one more loop step costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"
#include "bench/lang/compile_and_bind.h"

namespace {
std::atomic<std::uint64_t> g_new_calls{0};
}  // namespace

// Every heap allocation of std containers and strings passes here. Kept out
// of line so the compiler does not pair its malloc with a delete's free.
__attribute__((noinline)) void* operator new(std::size_t n) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A million steps of a summing loop: float arithmetic and a compare per step.
const char* const sum_text = "var s = 0; var i; for i = 1 to 1000000 do s = s + i; s;";

// 5000 rows of 20 appended fields: number-to-text and string concatenation.
const char* const string_text =
    "var s; var i; var j; for i = 1 to 5000 do (s = 'row' + i + ':'; for j = 1 to 20 do s = s + ' ' + j;); s;";

// 300000 calls of a template variable with one argument.
const char* const call_function = "ARGS[0] * 2 + 1";
const char* const call_text = "var s = 0; var i; for i = 1 to 300000 do s = s + @F(i); s;";
// The same calls of bodies with a branch, with calls of the general table,
// and with a local variable (a body that every call runs by the tree walk).
const char* const branch_function = "if ARGS[0] > 0 then ARGS[0] * 2 + 1 else 0";
const char* const library_function = "MAX(ARGS[0], 1) * 2 + INT(1.5)";
const char* const local_function = "var t = 0; t = ARGS[0] * 2; t + 1;";

// A sieve of a million over element assignments.
const char* const sieve_text =
    "var n = 1000000; var v = LIST(0); v[n] = 0; var c = 0; var i; var j; "
    "for i = 2 to n do if v[i] == 0 then (c = c + 1; j = i * i; while j <= n do (v[j] = 1; j = j + i;);); c;";

// A million appends of one byte.
const char* const append_text = "var s = ''; var i; for i = 1 to 1000000 do s = s + 'x'; SIZE(s);";


void run_text(benchmark::State& state, const char* text, std::vector<std::pair<const char*, const char*>> vars) {
    std::vector<std::pair<const char*, std::string>> bodies(vars.begin(), vars.end());
    std::string shown;
    for (auto _ : state) {
        std::string error;
        if (!evaluate_once(text, bodies, shown, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetLabel(shown);
}

// Every allocation so far on this thread: shared values and std containers.
std::uint64_t allocations() { return static_malloc_allocator::allocations() + g_new_calls.load(); }

// Allocations of one whole compile-bind-evaluate of text with the loop count
// written as %d.
std::uint64_t allocations_of(const char* pattern, int steps, const std::vector<std::pair<const char*, const char*>>& vars) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, steps);
    const std::uint64_t before = allocations();
    std::vector<rc_ptr<evl_user_function>> functions;
    for (auto& [name, body] : vars) functions.push_back(compiled(name, body));
    auto value = compiled("VALUE", text);
    for (auto& f : functions) bind(f.get(), functions);
    bind(value.get(), functions);
    evl_call_frame frame;
    std::string error;
    frame.error = &error;
    value->call(&frame);
    return allocations() - before;
}

// The difference between a long and a short run of the same loop, per step:
// what a loop allocates once it runs, whatever it allocates to start.
void BM_AllocsPerStep(benchmark::State& state) {
    struct loop {
        const char* name;
        const char* pattern;
        std::vector<std::pair<const char*, const char*>> vars;
    };
    const loop loops[] = {
        {"sum", "var s = 0; var i; for i = 1 to %d do s = s + i; s;", {}},
        {"calls", "var s = 0; var i; for i = 1 to %d do s = s + @F(i); s;", {{"F", call_function}}},
        {"element", "var v = LIST(0); v[9] = 0; var i; for i = 1 to %d do v[3] = i; v;", {}},
        {"append", "var s = ''; var i; for i = 1 to %d do s = s + 'x'; SIZE(s);", {}},
    };
    constexpr int short_run = 1000, long_run = 101000;
    std::vector<double> per_step(std::size(loops));
    for (auto _ : state) {
        for (std::size_t k = 0; k < std::size(loops); ++k) {
            const std::uint64_t a = allocations_of(loops[k].pattern, short_run, loops[k].vars);
            const std::uint64_t b = allocations_of(loops[k].pattern, long_run, loops[k].vars);
            per_step[k] = (static_cast<double>(b) - static_cast<double>(a)) / (long_run - short_run);
        }
    }
    for (std::size_t k = 0; k < std::size(loops); ++k) state.counters[loops[k].name] = per_step[k];
}

void BM_SumLoop(benchmark::State& state) { run_text(state, sum_text, {}); }
void BM_StringBuild(benchmark::State& state) { run_text(state, string_text, {}); }
void BM_UserCalls(benchmark::State& state) { run_text(state, call_text, {{"F", call_function}}); }
void BM_UserCallsBranch(benchmark::State& state) { run_text(state, call_text, {{"F", branch_function}}); }
void BM_UserCallsLibrary(benchmark::State& state) { run_text(state, call_text, {{"F", library_function}}); }
void BM_UserCallsLocal(benchmark::State& state) { run_text(state, call_text, {{"F", local_function}}); }

void BM_Sieve(benchmark::State& state) { run_text(state, sieve_text, {}); }
void BM_StringAppend(benchmark::State& state) { run_text(state, append_text, {}); }

// The same texts by the tree walk alone (the loop code switched off), the
// reference that the loop code is measured against.
template <void (*bm)(benchmark::State&)>
void by_tree_walk(benchmark::State& state) {
    evl_set_loop_code(false);
    bm(state);
    evl_set_loop_code(true);
}

BENCHMARK(BM_SumLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_SumLoop>)->Name("BM_SumLoop/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sieve)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_Sieve>)->Name("BM_Sieve/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_StringAppend>)->Name("BM_StringAppend/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocsPerStep)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StringBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_StringBuild>)->Name("BM_StringBuild/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_UserCalls>)->Name("BM_UserCalls/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserCallsBranch)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_UserCallsBranch>)->Name("BM_UserCallsBranch/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserCallsLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_UserCallsLibrary>)->Name("BM_UserCallsLibrary/tree")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserCallsLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(by_tree_walk<BM_UserCallsLocal>)->Name("BM_UserCallsLocal/tree")->Unit(benchmark::kMillisecond);

}  // namespace
