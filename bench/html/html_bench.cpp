// Parse and print of a generated 10 MB report page (one long table), and libxml2's
// HTML parser on the same bytes in the same run. Compare the bytes_per_second columns.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>

#include <cstdio>
#include <streambuf>
#include <string>

#include "html/html_object.h"
#include "html/html_printer.h"
#include "bench/html/report_page.h"
#include "bench/html/string_buf.h"

namespace {

// The page is built on the first call and kept, so the benchmarks share identical bytes. They
// fetch it before their loops, which keeps the building out of the measured time.
const std::string& report_page() {
    static const std::string page = bench_report_page();
    return page;
}

void BM_pagewell_parse(benchmark::State& state) {
    const std::string& page = report_page();
    for (auto _ : state) {
        // A new document for every pass: its creation, and its release at the end of the loop
        // body, count in the time.
        rc_ptr<html_document> doc = rc_make<html_document>();
        if (!doc->parse(page.data(), page.size())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc->body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_pagewell_parse_print(benchmark::State& state) {
    const std::string& page = report_page();
    string_buf buf;
    // Room for a tenth more than the input, so 10,000,000 bytes reserve 11,000,000. Output up to
    // that size causes no regrowth in the timed loop.
    buf.data.reserve(page.size() * 11 / 10);
    for (auto _ : state) {
        // Emptying the string keeps its memory, and stops the output of successive passes from
        // piling up.
        buf.data.clear();
        rc_ptr<html_document> doc = rc_make<html_document>();
        if (!doc->parse(page.data(), page.size())) state.SkipWithError("parse failed");
        std::ostream out(&buf);
        doc->print(out, PRINT_NORMALIZED);
        benchmark::DoNotOptimize(buf.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    // The buffer is cleared at the start of a pass, not at its end, so this is the size of the
    // last pass's output alone.
    state.counters["out_bytes"] = static_cast<double>(buf.data.size());
}

// The flags silence error and warning messages and forbid network access, so the time goes to
// parsing and building the tree.
void BM_libxml2_htmlReadMemory(benchmark::State& state) {
    const std::string& page = report_page();
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, nullptr,
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        if (!doc) state.SkipWithError("libxml2 parse failed");
        benchmark::DoNotOptimize(doc);
        // Freed inside the loop, because libxml2 leaves the tree to the caller; the parse case
        // above also pays for its release.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_libxml2_htmlReadMemory_dump(benchmark::State& state) {
    const std::string& page = report_page();
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, nullptr,
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        if (!doc) state.SkipWithError("libxml2 parse failed");
        xmlChar* mem = nullptr;
        int size = 0;
        // The dump allocates a new buffer and hands it over, so it must go back through xmlFree on
        // every pass. The printing case above reuses one buffer instead.
        htmlDocDumpMemory(doc, &mem, &size);
        benchmark::DoNotOptimize(mem);
        xmlFree(mem);
        xmlFreeDoc(doc);
    }
    // The rate counts input bytes, not dumped ones, so that the parse and print cases compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

}  // namespace

BENCHMARK(BM_pagewell_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pagewell_parse_print)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libxml2_htmlReadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libxml2_htmlReadMemory_dump)->Unit(benchmark::kMillisecond);
