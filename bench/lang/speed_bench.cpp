// Compile-and-evaluate speed of three whole texts, the same work that
// bench/lang/compare.py runs in the reference interpreters. Each iteration
// compiles the texts, binds the calls as the template processor does and
// evaluates once; the label is the value's text, which compare.py checks.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"

namespace {

// A million steps of a summing loop: float arithmetic and a compare per step.
const char* const sum_text = "var s = 0; var i; for i = 1 to 1000000 do s = s + i; s;";

// 5000 rows of 20 appended fields: number-to-text and string concatenation.
const char* const string_text =
    "var s; var i; var j; for i = 1 to 5000 do (s = 'row' + i + ':'; for j = 1 to 20 do s = s + ' ' + j;); s;";

// 300000 calls of a template variable with one argument.
const char* const call_function = "ARGS[0] * 2 + 1";
const char* const call_text = "var s = 0; var i; for i = 1 to 300000 do s = s + @F(i); s;";

rc_ptr<evl_user_function> compiled(const char* name, const char* text) {
    auto f = evl_user_function::make();
    f->name = name;
    f->text = text;
    evl_compiler compiler;
    if (compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()) != 0) f->clear_body();
    return f;
}

// "@" calls to the given functions, the others to the two general tables.
void bind(evl_user_function* f, const std::vector<rc_ptr<evl_user_function>>& vars) {
    evl_xfn_library* const libraries[] = {&xfn_general_library, &xfn_logic_library};
    for (auto& call : f->dependencies) {
        if (call->user_call) {
            for (auto& v : vars)
                if (v->name == call->name) call->binding = {&evl_user_function_ops, v.get()};
            continue;
        }
        for (evl_xfn_library* lib : libraries)
            if (lib->lookup(call->name.c_str(), static_cast<int>(call->name.size()), call->binding)) break;
    }
}

void run_text(benchmark::State& state, const char* text, std::vector<std::pair<const char*, const char*>> vars) {
    std::string shown;
    for (auto _ : state) {
        std::vector<rc_ptr<evl_user_function>> functions;
        for (auto& [name, body] : vars) functions.push_back(compiled(name, body));
        auto value = compiled("VALUE", text);
        for (auto& f : functions) bind(f.get(), functions);
        bind(value.get(), functions);
        evl_call_frame frame;
        std::string error;
        frame.error = &error;
        if (!value->call(&frame)) {
            state.SkipWithError(error.c_str());
            return;
        }
        frame.result->to_text(shown);
        benchmark::DoNotOptimize(shown.data());
    }
    state.SetLabel(shown);
}

void BM_SumLoop(benchmark::State& state) { run_text(state, sum_text, {}); }
void BM_StringBuild(benchmark::State& state) { run_text(state, string_text, {}); }
void BM_UserCalls(benchmark::State& state) { run_text(state, call_text, {{"F", call_function}}); }

BENCHMARK(BM_SumLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserCalls)->Unit(benchmark::kMillisecond);

}  // namespace
