// How the cost of the language's common patterns grows with the work: each
// case runs at N and 4N (and between) and Google Benchmark fits the growth.
// Every case must come out linear (or N log N): about 4 times the time for
// 4 times the work. Each iteration compiles, binds and evaluates the text once,
// as a page that builds its list in a template variable would.
#include <benchmark/benchmark.h>

#include <cstdio>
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

// Evaluates text once per iteration; n is the work it stands for.
void run_text(benchmark::State& state, int n, const std::string& text,
              const std::vector<std::pair<const char*, std::string>>& bodies) {
    std::string shown;
    for (auto _ : state) {
        std::string error;
        if (!evaluate_once(text, bodies, shown, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
    state.SetLabel(shown);
}

// pattern has one %d for N (the last index, N - 1); vars are (name, text) of
// the "@" functions, whose texts may hold the same %d.
void run_growth(benchmark::State& state, const char* pattern, std::vector<std::pair<const char*, const char*>> vars = {}) {
    const int n = static_cast<int>(state.range(0));
    auto with_n = [n](const char* p) {
        char text[1024];
        std::snprintf(text, sizeof text, p, n - 1);
        return std::string(text);
    };
    std::vector<std::pair<const char*, std::string>> bodies;
    for (auto& [name, body] : vars) bodies.emplace_back(name, with_n(body));
    run_text(state, n, with_n(pattern), bodies);
}

// N statements in one text, each storing into the variable the others read.
void BM_StatementsInOneText(benchmark::State& s) {
    const int n = static_cast<int>(s.range(0));
    std::string text = "var a = 0; ";
    for (int i = 0; i < n; ++i) text += "a = a + 1; ";
    text += "a;";
    run_text(s, n, text, {});
}

// Runs the case with every loop taken by the tree walk.
template <void (*F)(benchmark::State&)>
void by_tree_walk(benchmark::State& state) {
    const bool was = evl_loop_code_enabled();
    evl_set_loop_code(false);
    F(state);
    evl_set_loop_code(was);
}

// A list filled by index from an empty list, as a new user writes it.
void BM_ListGrowthByIndex(benchmark::State& s) {
    run_growth(s, "var v = LIST(); var i; for i = 0 to %d do v[i] = i; SIZE(v);");
}
void BM_ListGrowthByIndexStr(benchmark::State& s) {
    run_growth(s, "var v = LIST(); var i; for i = 0 to %d do v[i] = STR(i); SIZE(v);");
}
// The same inside a user function called once.
void BM_ListGrowthInFunction(benchmark::State& s) {
    run_growth(s, "@F();", {{"F", "var v = LIST(); var i; for i = 0 to %d do v[i] = i; SIZE(v);"}});
}
void BM_InsertAtEnd(benchmark::State& s) {
    run_growth(s, "var v = LIST(); var i; for i = 0 to %d do v = INSERT(v, SIZE(v), i); SIZE(v);");
}
// Taking the last element off a list until it is empty, with REMOVE.
void BM_RemoveFromEnd(benchmark::State& s) {
    run_growth(s,
               "var v = LIST(); var i; for i = 0 to %d do v[i] = i; var k = 0; while SIZE(v) > 0 do "
               "(k = k + v[SIZE(v) - 1]; v = REMOVE(v, SIZE(v) - 1);); k;");
}
void BM_StringAppends(benchmark::State& s) {
    run_growth(s, "var s = ''; var i; for i = 0 to %d do s = s + 'x' + i; SIZE(s);");
}
void BM_StringInsertAtEnd(benchmark::State& s) {
    run_growth(s, "var s = ''; var i; for i = 0 to %d do s = INSERT(s, 'x'); SIZE(s);");
}
void BM_SumOverList(benchmark::State& s) {
    run_growth(s, "var v = LIST(); var i; for i = 0 to %d do v[i] = i; SUM(v);");
}
void BM_UserFunctionCalls(benchmark::State& s) {
    run_growth(s, "var s = 0; var i; for i = 0 to %d do s = s + @F(i); s;", {{"F", "ARGS[0] * 2 + 1"}});
}
// A function whose body the tree walk runs on every call (a local variable).
void BM_UserFunctionCallsLocal(benchmark::State& s) {
    run_growth(s, "var s = 0; var i; for i = 0 to %d do s = s + @F(i); s;", {{"F", "var t = 0; t = ARGS[0] * 2; t + 1;"}});
}
// A sieve that starts from an empty list and sets every element first.
void BM_SieveFromEmptyList(benchmark::State& s) {
    run_growth(s,
               "var n = %d; var v = LIST(); var i; var j; for i = 0 to n do v[i] = 1; v[0] = 0; v[1] = 0; var c = 0; "
               "for i = 2 to n do if v[i] then (c = c + 1; j = i * i; while j <= n do (v[j] = 0; j = j + i;);); c;");
}

}  // namespace

#define GROWTH(fn, lo, hi) \
    BENCHMARK(fn)->RangeMultiplier(4)->Range(lo, hi)->Complexity()->Unit(benchmark::kMillisecond)

GROWTH(BM_ListGrowthByIndex, 1 << 12, 1 << 18);
GROWTH(by_tree_walk<BM_ListGrowthByIndex>, 1 << 12, 1 << 18)->Name("BM_ListGrowthByIndex/tree");
GROWTH(BM_ListGrowthByIndexStr, 1 << 12, 1 << 18);
GROWTH(BM_ListGrowthInFunction, 1 << 12, 1 << 18);
GROWTH(BM_InsertAtEnd, 1 << 12, 1 << 18);
GROWTH(by_tree_walk<BM_InsertAtEnd>, 1 << 12, 1 << 18)->Name("BM_InsertAtEnd/tree");
GROWTH(BM_RemoveFromEnd, 1 << 12, 1 << 18);
GROWTH(BM_StringAppends, 1 << 12, 1 << 18);
GROWTH(by_tree_walk<BM_StringAppends>, 1 << 12, 1 << 18)->Name("BM_StringAppends/tree");
GROWTH(BM_StringInsertAtEnd, 1 << 12, 1 << 18);
GROWTH(BM_SumOverList, 1 << 12, 1 << 18);
GROWTH(BM_UserFunctionCalls, 1 << 12, 1 << 18);
GROWTH(BM_UserFunctionCallsLocal, 1 << 12, 1 << 18);
GROWTH(BM_SieveFromEmptyList, 1 << 15, 1 << 21);
GROWTH(BM_StatementsInOneText, 1 << 10, 1 << 12);
