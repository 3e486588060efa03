// Processing and writing large tables: 10,000 rows of computed cells written
// out in the template, and a 10,000 x 10 grid made by ROWS and COLS. The
// templates come from gen_templates.py, which the Jinja2 comparison shares.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "template/htdoc_processor.h"
#include "tests/tools/loop_index_library.h"
#include "tests/tools/render_lib.h"

namespace {
// The folder holding rows.html and grid.html; the pages are written there too.
const std::string& bench_dir() {
    static const std::string dir = [] {
        if (const char* d = std::getenv("PW_TEMPLATE_BENCH_DIR")) return std::string(d);
        char tmpl[] = "/tmp/pw-template-bench-XXXXXX";
        std::string made = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::string cmd = std::string("/usr/bin/python3 ") + PW_GEN_TEMPLATES + " " + made;
        if (std::system(cmd.c_str()) != 0) std::abort();
        return made;
    }();
    return dir;
}

void process_and_write(benchmark::State& state, const char* name) {
    render_request req;
    req.template_path = bench_dir() + "/" + name + ".html";
    req.output_folder = bench_dir();
    req.base_name = std::string(name) + "_page";
    req.extension = ".html";
    for (auto _ : state) {
        render_result r = render_template(req);
        if (r.status != render_written) state.SkipWithError("render failed");
    }
    auto bytes = std::filesystem::file_size(bench_dir() + "/" + req.base_name + ".html");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Only the write: the template is processed once, as a processor kept by a task would be.
void write_only(benchmark::State& state, const char* name) {
    auto p = std::make_unique<htdoc_processor>();
    loop_index_library loops(p.get());
    p->library = &loops;
    std::ifstream in(bench_dir() + "/" + name + ".html", std::ios::binary);
    if (!p->process_template(in)) {
        state.SkipWithError("process failed");
        return;
    }
    std::string base = std::string(name) + "_write";
    htdoc_generation_context ctx;
    ctx.output_folder = bench_dir().c_str();
    ctx.base_name = base.c_str();
    ctx.extension = ".html";
    for (auto _ : state) {
        ++ctx.run_time;
        if (!p->write_output_document(ctx)) state.SkipWithError("write failed");
    }
    auto bytes = std::filesystem::file_size(bench_dir() + "/" + base + ".html");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    p.reset();
}

void BM_RowsProcessAndWrite(benchmark::State& s) { process_and_write(s, "rows"); }
void BM_RowsWrite(benchmark::State& s) { write_only(s, "rows"); }
void BM_GridProcessAndWrite(benchmark::State& s) { process_and_write(s, "grid"); }
void BM_GridWrite(benchmark::State& s) { write_only(s, "grid"); }
}  // namespace

BENCHMARK(BM_RowsProcessAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridProcessAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridWrite)->Unit(benchmark::kMillisecond);
