// How the cost of a page grows with its size: each case at N and 4N (and
// between), with the growth fitted by Google Benchmark. Every case must come
// out linear (or N log N). Each iteration reads the template and writes the
// page, as a task run does; the static page is parsed and printed alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

#include "html/html_object.h"
#include "html/html_printer.h"
#include "template/htdoc_processor.h"
#include "tests/tools/loop_index_library.h"
#include "bench/html/string_buf.h"

namespace {

const std::string& out_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/pw-page-growth-XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

void process_and_write(benchmark::State& state, const std::string& page) {
    const std::string base = "growth_page";
    htdoc_generation_context ctx;
    ctx.output_folder = out_dir().c_str();
    ctx.base_name = base.c_str();
    ctx.extension = ".html";
    for (auto _ : state) {
        auto p = std::make_unique<htdoc_processor>();
        loop_index_library loops(p.get());
        p->library = &loops;
        std::istringstream in(page);
        if (!p->process_template(in)) {
            state.SkipWithError("process failed");
            return;
        }
        ++ctx.run_time;
        if (!p->write_output_document(ctx)) state.SkipWithError("write failed");
    }
    const auto bytes = std::filesystem::file_size(out_dir() + "/" + base + ".html");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

std::string n_text(const char* pattern, std::int64_t n) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, pattern, static_cast<int>(n), static_cast<int>(n - 1));
    return buf;
}

// A table of N rows whose values a template variable builds in a loop from an
// empty list, then printed one row per element.
void BM_TableOfComputedRows(benchmark::State& state) {
    process_and_write(state,
                      n_text("<HTML>\n<HEAD>\n<!--$QV VAR NAME=rows VALUE=%%{var v = LIST(); var i; "
                             "for i = 0 to %2$d do v[i] = 'row ' + i; v;}%%-->\n</HEAD>\n<BODY>\n<TABLE>\n"
                             "<TR><TD><!--$QV ELT ROWS=SIZE(@rows) VALUE=@rows[ROW()]--></TD>"
                             "<TD><!--$QV ELT VALUE=ROW() * 3--></TD></TR>\n</TABLE>\n</BODY>\n</HTML>\n",
                             state.range(0)));
}

// N copies of one paragraph by REPEAT.
void BM_RepeatCopies(benchmark::State& state) {
    process_and_write(state, n_text("<HTML>\n<BODY>\n<P><!--$QV ELT REPEAT=%1$d VALUE='copy ' + IDX()--></P>\n"
                                    "</BODY>\n</HTML>\n",
                                    state.range(0)));
}

// N dynamic elements, each inside the one before.
void BM_NestedDynamicElements(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::string page = "<HTML>\n<BODY>\n";
    for (std::int64_t i = 0; i < n; ++i) page += "<DIV><!--$QV ELT STYLE.color='red' ATTR.title='t' + 1-->";
    page += "x";
    for (std::int64_t i = 0; i < n; ++i) page += "</DIV>";
    page += "\n</BODY>\n</HTML>\n";
    process_and_write(state, page);
}

// N variables and N wizard parameters in the head, and N paragraphs whose
// directives each take one of both: the template's reading (each kind of
// directive in one pass, each placeholder found by its name) must grow as
// the template does.
void BM_DirectiveCount(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::string head = "<!--$QV WIZ NAME='w'-->\n";
    std::string body;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        head += "<!--$QV VAR NAME=v" + k + " VALUE=" + k + "-->\n";
        body += "<P><!--$QV ELT VALUE=@v" + k + " + {$p" + k + "}--></P>\n";
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        head += "<!--$QV WPARM NAME='p" + k + "' VALUE='" + k + "'-->\n";
    }
    process_and_write(state, "<HTML>\n<HEAD>\n" + head + "</HEAD>\n<BODY>\n" + body + "</BODY>\n</HTML>\n");
}

// A static page of N paragraphs, parsed and printed.
void BM_StaticParagraphsParseAndWrite(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    std::string page = "<HTML>\r\n<HEAD>\r\n<TITLE>Paragraphs</TITLE>\r\n</HEAD>\r\n<BODY>\r\n";
    char para[128];
    for (std::int64_t i = 0; i < n; ++i) {
        std::snprintf(para, sizeof para, "<P CLASS=p%d>Paragraph %d of the shift report &amp; notes.\r\n",
                      static_cast<int>(i % 7), static_cast<int>(i));
        page += para;
    }
    page += "</BODY>\r\n</HTML>\r\n";
    string_buf buf;
    for (auto _ : state) {
        buf.data.clear();
        rc_ptr<html_document> doc = rc_make<html_document>();
        if (!doc->parse(page.data(), page.size())) state.SkipWithError("parse failed");
        std::ostream out(&buf);
        doc->print(out, PRINT_NORMALIZED);
        benchmark::DoNotOptimize(buf.data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

}  // namespace

#define GROWTH(fn, lo, hi) \
    BENCHMARK(fn)->RangeMultiplier(4)->Range(lo, hi)->Complexity()->Unit(benchmark::kMillisecond)

GROWTH(BM_TableOfComputedRows, 1 << 10, 1 << 16);
GROWTH(BM_RepeatCopies, 1 << 10, 1 << 16);
GROWTH(BM_NestedDynamicElements, 1 << 8, 1 << 14);
GROWTH(BM_DirectiveCount, 1 << 8, 1 << 14);
GROWTH(BM_StaticParagraphsParseAndWrite, 1 << 10, 1 << 18);
