// One complete task run through the program's run factory: a 1,000-row report
// of live values from the stand-in runtime, written, copied and housekept.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "monitor/monitor.h"
#include "monitor/node_data.h"
#include "platform/registry/registry.h"
#include "server/run_factory.h"
#include "server/task_manager.h"

namespace fs = std::filesystem;

// Times whole report runs by the task engine, each filling a table of 1,000 rows from a live
// channel value. The set-up copies the test plant into a temporary folder, builds its binary
// archive, and points the registry and the local node there before the engine exists. Every
// iteration then requests a run and drives the scheduler by hand on a simulated clock. The
// teardown goes in the opposite direction, from the engine to the folder.
static void BM_ReportRun1000Rows(benchmark::State& state) {
    char tmpl[] = "/tmp/pw-bench-run-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string root = tmpl;
    fs::copy(fs::path(PAGEWELL_SOURCE_DIR) / "tests/data/monitor/plant", root, fs::copy_options::recursive);
    std::string error;
    if (!qv_build_archive(root + "/Boiler/archive.txt", root + "/Boiler/archive.bin", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    setenv("PAGEWELL_HOME", root.c_str(), 1);
    setenv("PAGEWELL_REGISTRY", (root + "/registry").c_str(), 1);
    fs::create_directories(root + "/out");
    install_pagewell_run_factory();
    qv_set_local_node(root + "/Boiler");
    {
        // The block closes the stream, so the template is complete on disk before a run reads it.
        std::ofstream t(root + "/report.htm", std::ios::binary);
        t << "<HTML><HEAD><!--$QV DOC PRJ='" << root << "/plant.qvp'-->\n"
          << "<!--$QV VAR NAME=temp VALUE=CHAN('TEMP1', 0, 'Boiler')--></HEAD><BODY><TABLE>\n"
          << "<TR><TD><!--$QV ELT ROWS=1000 VALUE=ROW()--></TD>"
          << "<TD><!--$QV ELT ROWS=1000 VALUE=NAME(@temp)--></TD>"
          << "<TD><!--$QV ELT ROWS=1000 VALUE=GETVAL(@temp) * ROW()--></TD></TR>\n"
          << "</TABLE></BODY></HTML>\n";
    }
    {
        // Scoped so that the engine is destroyed before the hives are closed below.
        qvdoc_task_manager engine;
        std::uint32_t now = 1772366400;
        // The clock reads now by reference, so the increment in the loop is what moves the
        // engine's time, one second a run.
        engine.set_clock([&now] { return now; });
        engine.load();
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root + "/report.htm";
        s.DstPath = root + "/out/report.html";
        rc_ptr<qvdoc_task> task = engine.add_task(s);
        for (auto _ : state) {
            engine.run_now(task.get(), false);
            ++now;
            engine.scheduler_tick();
        }
        if (task->State & TS_GENERATE_FAILED) state.SkipWithError("the run failed");
        state.SetItemsProcessed(state.iterations() * 1000);
        state.SetLabel("rows");
        engine.stop();
    }
    // The hives lie in the temporary folder, so they are closed, and the node's data dropped,
    // before the folder is removed.
    reg_close_hives();
    qv_set_local_node("");
    qv_node_data::forget_all();
    fs::remove_all(root);
}
BENCHMARK(BM_ReportRun1000Rows)->Unit(benchmark::kMillisecond);
