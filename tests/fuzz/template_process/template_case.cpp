#include "tests/fuzz/template_process/template_case.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "core/run_clock.h"
#include "html/html_object.h"
#include "html/html_printer.h"
#include "lang/evl_expr.h"
#include "monitor/api/qv_servers.h"
#include "monitor/monitor.h"
#include "runtime/knv_data_source.h"
#include "runtime/knv_evl_library.h"
#include "template/htdoc_processor.h"

namespace {
namespace fs = std::filesystem;

fs::path g_folder;
std::string g_project;

// Keeps the page and fails every write past a bound, as a full disk would: the
// printer then stops, so huge REPEAT or ROWS values end a case instead of
// timing it out.
class bounded_buf final : public std::streambuf {
public:
    explicit bounded_buf(std::string& page) : page_(page) {}

protected:
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        if (static_cast<std::streamsize>(page_.size()) + n > limit) return 0;
        page_.append(p, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (static_cast<std::streamsize>(page_.size()) + 1 > limit) return traits_type::eof();
        page_.push_back(static_cast<char>(c));
        return traits_type::not_eof(c);
    }

private:
    static constexpr std::streamsize limit = 1 << 20;
    std::string& page_;
};
}  // namespace

bool template_case_init(const std::string& data_root) {
    char pattern[] = "/tmp/pw-fuzz-template-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    g_folder = pattern;
    const fs::path from = fs::path(data_root) / "monitor" / "plant" / "Boiler";
    std::error_code ec;
    fs::create_directories(g_folder / "Boiler", ec);
    for (const char* name : {"node.txt", "events.txt"})
        fs::copy_file(from / name, g_folder / "Boiler" / name, ec);
    std::string error;
    if (!qv_build_archive((from / "archive.txt").string(), (g_folder / "Boiler" / "archive.bin").string(), error))
        return false;
    g_project = (g_folder / "plant.qvp").string();
    std::ofstream(g_project) << "attribute 0 Value\nattribute 3 Limit\nattribute 45 State\n"
                                "node 0 Boiler\nobject 0 Plant\n"
                                "channel 3 TEMP1 type=0 unit=\"deg C\" code=\"TI-101\" code.45=\"TI-101.S\"\n"
                                "channel 4 PUMP1 type=1 unit=\"\" code=\"P-1\"\n"
                                "channel 7 LEVEL type=0 unit=m attr.0=\"Level\" attr.1=\"Level low\"\n"
                                "object 5 Feed\nchannel 0 FLOW type=0 unit=\"m3/h\"\n";
    // The node on this computer serves the folder this names.
    setenv("PAGEWELL_KNV_NODE", (g_folder / "Boiler").c_str(), 1);
    qv_register_servers();
    // OBJECT elements of the trend control's class reach the control.
    qv_register_trend_control();
    return true;
}

void template_case_done() {
    std::error_code ec;
    if (!g_folder.empty()) fs::remove_all(g_folder, ec);
}

std::string template_case_run(const std::uint8_t* data, std::size_t size) {
    std::string page;
    std::string text(reinterpret_cast<const char*>(data), size);
#ifndef PW_FUZZ_STEP_BUDGET
    // The language has no iteration limit; only the fuzz target bounds loops
    // (by its step budget), so this build leaves them out.
    if (text.find("while") != std::string::npos || text.find("for") != std::string::npos) return page;
#endif
    evl_set_element_cap(4096);
    // A text doubled up to the product's cap in every row of a table costs
    // seconds under the sanitizers; a short cap reaches the same failures.
    evl_set_string_cap(65536);
    knv_evl_library runtime;
    knv_project_map project;
    knv_runtime_data_source source;
    {
        htdoc_processor processor;
        runtime.attach_to(&processor);
        std::istringstream in(std::move(text));
        if (processor.process_template(in) && processor.document) {
            // Every page reads the plant, whatever its DOC directive names.
            if (project.load(g_project.c_str())) {
                source.attach(&project, &project);
                source.reset_failed_nodes();
            }
            htdoc_generation_context ctx;
            ctx.run_time = 1772359200;  // 2026-03-01 10:00 UTC, where the plant has data
            ctx.data_source = source.is_attached() ? &source : nullptr;
            ctx.template_folder = "";
            ctx.output_folder = g_folder.c_str();
            ctx.base_name = "page";
            ctx.extension = ".html";
            processor.context = &ctx;
            bounded_buf buf(page);
            std::ostream out(&buf);
            // Well inside the harness's time-out: whatever a page still does
            // then stops at its next step, as a task run stops at its limit.
            run_clock_scope clock(std::chrono::seconds(2));
            processor.document->print(out, PRINT_NORMALIZED);
            processor.context = nullptr;
        }
    }
    source.detach();
    return page;
}
