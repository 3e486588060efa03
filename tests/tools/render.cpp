// render [--time SECONDS] TEMPLATE OUTDIR BASENAME EXT
// Writes the page as a task run at that time (default: now) writes it and
// prints the name of each file written, the page first. Exit 0 written, 1 the
// template or its project could not be read (no page), 2 writing failed or the
// run passed one of its limits, also while the template was read (3 for a
// wrong command line); on a failure the file and the reason go to stderr. The
// page reads the project its DOC directive names; the runtime node on this
// computer serves the folder PAGEWELL_KNV_NODE names. What the daily log would
// get of the run goes to stderr: a project that cannot be loaded, nodes that
// failed, and the processor's messages about the template and its page.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/stack_guard.h"
#include "platform/com/kernel.h"
#include "server/log.h"
#include "server/run_limits.h"
#include "server/strings.h"
#include "monitor/api/qv_servers.h"
#include "tests/tools/render_lib.h"

namespace {
// The run time from the command line: seconds since 1970 in decimal digits,
// within what a run's time holds. The language's number reading would take
// "010" as octal and a number too large as one wrapped or clamped, and the
// page would be made at a time that was not asked for.
bool parse_run_time(const char* text, std::int32_t& out) {
    if (!*text) return false;
    std::int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    render_request req;
    req.run_time = static_cast<std::int32_t>(std::time(nullptr));
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--time") == 0) {
        std::int32_t t = 0;
        if (i + 1 >= argc || !parse_run_time(argv[i + 1], t)) {
            std::fprintf(stderr, "render: --time needs the seconds since 1970-01-01 00:00 UTC in decimal digits, "
                                 "0 to 2147483647\n");
            return 3;
        }
        req.run_time = t;
        i += 2;
    }
    if (argc - i != 4) {
        std::fprintf(stderr, "usage: render [--time SECONDS] TEMPLATE OUTDIR BASENAME EXT\n");
        return 3;
    }
    req.template_path = argv[i];
    req.output_folder = argv[i + 1];
    req.base_name = argv[i + 2];
    req.extension = argv[i + 3];
    // The installed controls: the runtime's trend control.
    qv_register_trend_control();
    // The page is made on a thread with the stack of the server's scheduler,
    // so deep templates meet the same guard as they do in a task run. It takes
    // its blocks from the process's one arena, as on the main thread: an arena
    // of its own would serve each of the page's millions of small blocks
    // through one more lookup and grow and trim its heap by system calls.
    mallopt(M_ARENA_MAX, 1);
    render_result r;
    kernel_thread worker;
    auto body = [&] {
        // What escapes the page (memory past the run's budget outside any
        // expression) fails it, as it fails a task run.
        try {
            r = render_template(req);
        } catch (const held_bytes_exceeded&) {
            r = render_result{};
            r.status = render_writing_failed;
            r.failure = req.template_path + ": " + qvdoc_memory_limit_reason(qvdoc_read_run_limits());
        } catch (const std::bad_alloc&) {
            r = render_result{};
            r.failure = req.template_path + ": out of memory";
        }
    };
    if (!worker.start(body, stack_size_for_templates)) {
        std::fprintf(stderr, "render: cannot start the page's thread\n");
        return 1;
    }
    worker.join();
    if (r.status == render_written) {
        std::printf("%s\n", r.page.c_str());
        for (const auto& f : r.produced_files) std::printf("%s\n", f.c_str());
    } else {
        std::fprintf(stderr, "render: %s\n", r.failure.c_str());
    }
    if (r.project_failed)
        std::fprintf(stderr, "Error reading QUORVEL project file: %s: %s\n", r.project_path.c_str(), r.project_error.c_str());
    for (const auto& h : r.failed_nodes) std::fprintf(stderr, "Error connecting to KNV: %s\n", h.c_str());
    for (const auto& m : r.node_messages) std::fprintf(stderr, "Error reading KNV %s\n", m.c_str());
    const std::string line_format = load_string(IDS_LOG_TEMPLATE_MESSAGE) + "\n";
    for (const auto& m : r.messages) std::fprintf(stderr, line_format.c_str(), req.template_path.c_str(), m.c_str());
    // The page and its files are written and closed, and the run's objects
    // are gone: what is left to do is this output. The process then ends at
    // once; tearing down what the run loaded (the node daemon's client and
    // its threads) would only cost the exit time.
    int status = r.status;
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "render: cannot write the names of the files written: %s\n", std::strerror(errno));
        if (status == render_written) status = render_writing_failed;
    }
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's leak check runs at a normal exit only.
    return status;
#else
    _exit(status);
#endif
}
