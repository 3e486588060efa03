// Evaluation speed of loop-heavy and call-heavy texts.
#include <benchmark/benchmark.h>

#include "tests/lang/evl_tree_util.h"

using namespace evl_tree;

namespace {

// var s = 0; for i = 1 to n do for j = 1 to n do s = s + i * j; s
void BM_NestedLoopProducts(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    cell s = new_cell(), i = new_cell(), j = new_cell();
    node body = set(s, op<evl_expr_binary_add>(rd(s), op<evl_expr_binary_mul>(rd(i), rd(j))));
    auto f = function("L", seq({set(s, num(0)), for_(i, num(1), num(n), for_(j, num(1), num(n), body)), rd(s)}));
    for (auto _ : state) {
        evl_invalidate_chain(f->body.get());
        outcome o = run(f.get());
        if (!o.ok) state.SkipWithError(o.error.c_str());
        benchmark::DoNotOptimize(o.value);
    }
    state.SetItemsProcessed(state.iterations() * n * n);
    state.SetLabel("products");
}
BENCHMARK(BM_NestedLoopProducts)->Arg(1000)->Unit(benchmark::kMillisecond);

// F: ARGS[0] * 2 + 1; var s = 0; for i = 1 to n do s = s + @F(i); s
void BM_UserFunctionCalls(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    auto fn = evl_user_function::make();
    fn->name = std::string(1, 'F');
    fn->set_body(op<evl_expr_binary_add>(op<evl_expr_binary_mul>(at(rd(fn->args), num(0)), num(2)), num(1)));
    cell s = new_cell(), i = new_cell();
    auto caller = function(
        "C", seq({set(s, num(0)), for_(i, num(1), num(n), set(s, op<evl_expr_binary_add>(rd(s), ucall("F", {rd(i)})))),
                  rd(s)}));
    bind_calls(caller.get(), nullptr, {fn.get()});
    for (auto _ : state) {
        evl_invalidate_chain(caller->body.get());
        outcome o = run(caller.get());
        if (!o.ok) state.SkipWithError(o.error.c_str());
        benchmark::DoNotOptimize(o.value);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel("calls");
}
BENCHMARK(BM_UserFunctionCalls)->Arg(100000)->Unit(benchmark::kMillisecond);

// A page evaluates the same unchanged expression for every row: the cached answer.
void BM_CachedExpression(benchmark::State& state) {
    cell x = new_cell();
    x->value = anyval_make_int(7);
    auto f = function("V", op<evl_expr_binary_add>(op<evl_expr_binary_mul>(rd(x), num(3)), str(" units")));
    for (auto _ : state) {
        outcome o = run(f.get());
        benchmark::DoNotOptimize(o.value);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("evaluations");
}
BENCHMARK(BM_CachedExpression);

}  // namespace
