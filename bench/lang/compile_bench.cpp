// Compile throughput of a generated expression text of about 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "lang/evl_compile.h"

namespace {

// Declarations, loops, conditionals, calls, indexing and literals of every kind,
// repeated in scopes of their own so that names do not collide.
std::string make_text(std::size_t bytes) {
    std::string text = "var total = 0;\n";
    for (int block = 0; text.size() < bytes; ++block) {
        text += "(var s = 0; var i; var v;\n"
                "  for i = 1 to 10 do s = s + i * 2 - (3 & i) << 1;\n"
                "  while s > 0x10 and not (s == 7) do (s = s / 2; if s % 3 == 0 then break;);\n"
                "  v = LIST(1, 2.5e3, 'text \\t with \\u0041', \"more\");\n"
                "  if IF(s >= 1, 1, 0) then total = total + @helper(s, v[0]) else total = -total;\n"
                "  /* block comment */ // line comment\n"
                "  total = total + FORMAT('%d', s) + STRLEN(v[2]);\n"
                ");\n";
    }
    text += "total;\n";
    return text;
}

void BM_compile_1mb(benchmark::State& state) {
    const std::string text = make_text(1 << 20);
    evl_compiler compiler;
    for (auto _ : state) {
        int r = compiler.compile(text.data(), static_cast<int>(text.size()), nullptr);
        if (r != 0) state.SkipWithError("the generated text does not compile");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_compile_1mb)->Unit(benchmark::kMillisecond);

// The scanner alone over the same text, for comparison with the full compile.
void BM_scan_1mb(benchmark::State& state) {
    const std::string text = make_text(1 << 20);
    evl_compile_context ctx;
    for (auto _ : state) {
        ctx.set_text(text.data(), static_cast<int>(text.size()));
        int tokens = 0;
        while (ctx.next_token() > 0) ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_scan_1mb)->Unit(benchmark::kMillisecond);

}  // namespace
