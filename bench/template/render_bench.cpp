// The renderer on a 10 MB static page (parse, normalise, write; no directives)
// in process, and the start-up of the render program on a one-line page
// (a process started, the page written, the process gone).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/html/report_page.h"
#include "tests/tools/render_lib.h"

// Times rendering in two ways: by calling render_template within this process, and by starting the
// render program anew in each iteration. Both use one temporary folder, made and filled with the
// two input pages on first use, and write their results there too. The started program inherits
// this process's environment through environ.
extern char** environ;

namespace {

const std::string& bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/pw-render-bench-XXXXXX";
        std::string made = mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string s = bench_report_page();
        // The temporary stream closes at the end of the statement, so the page is complete on disk
        // before a render reads it.
        std::ofstream(made + "/static.html", std::ios::binary) << s;
        std::ofstream(made + "/one.html", std::ios::binary) << "<HTML><BODY><P>Hello</P></BODY></HTML>\r\n";
        return made;
    }();
    return dir;
}

void BM_RenderStaticPage10MB(benchmark::State& state) {
    render_request req;
    req.template_path = bench_dir() + "/static.html";
    req.output_folder = bench_dir();
    // Differs from the template's own name, so the output does not replace the input.
    req.base_name = "static_page";
    req.extension = ".html";
    for (auto _ : state) {
        render_result r = render_template(req);
        if (r.status != render_written) state.SkipWithError("render failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() *
                                                      std::filesystem::file_size(req.template_path)));
}
BENCHMARK(BM_RenderStaticPage10MB)->Unit(benchmark::kMillisecond);

void BM_RenderOneLinePageStartUp(benchmark::State& state) {
    const std::string page = bench_dir() + "/one.html";
    std::string tool = RENDER_TOOL, folder = bench_dir(), base = "one_page", ext = ".html";
    char* argv[] = {tool.data(), const_cast<char*>(page.c_str()), folder.data(), base.data(), ext.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The child's standard output is discarded, which keeps it out of the benchmark's report.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // Waiting for the exit puts the program's whole life into the measured time and leaves no
        // zombie behind. The wait is skipped if the start failed, as there is no child then.
        if (posix_spawn(&pid, tool.c_str(), &quiet, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("render failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
}
// The work happens in a child process, whose CPU time is not counted as this one's, so wall time
// is the measure.
BENCHMARK(BM_RenderOneLinePageStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
