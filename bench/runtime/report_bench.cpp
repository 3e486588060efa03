// A page with a 10,000-row archive table, read through the data source from
// the stand-in's node and written by render as a task run writes it. The
// project and template come from archive_report.py, which the Jinja2
// comparison shares.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "monitor/monitor.h"
#include "tests/tools/render_lib.h"

namespace {
const std::string& bench_dir() {
    static const std::string dir = [] {
        if (const char* d = std::getenv("PW_RUNTIME_BENCH_DIR")) return std::string(d);
        char tmpl[] = "/tmp/pw-report-bench-XXXXXX";
        std::string made = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::string cmd = std::string("/usr/bin/python3 ") + PW_ARCHIVE_REPORT + " " + made;
        if (std::system(cmd.c_str()) != 0) std::abort();
        // A folder made here goes when the run ends (after the statics, so its name is kept apart).
        static const std::string* doomed = new std::string(made);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*doomed, ec);
        });
        return made;
    }();
    return dir;
}

void BM_ArchiveReportProcessAndWrite(benchmark::State& state) {
    qv_register_servers();
    qv_set_local_node(bench_dir() + "/Bench");
    render_request req;
    req.template_path = bench_dir() + "/report.html";
    req.output_folder = bench_dir();
    req.base_name = "report_page";
    req.extension = ".html";
    for (auto _ : state) {
        render_result r = render_template(req);
        if (r.status != render_written || r.project_failed || !r.failed_nodes.empty()) state.SkipWithError("render failed");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ArchiveReportProcessAndWrite)->Unit(benchmark::kMillisecond);
}  // namespace
