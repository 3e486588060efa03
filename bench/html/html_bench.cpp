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

namespace {

const std::string& report_page() {
    static const std::string page = [] {
        std::string s =
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\">\r\n<HTML>\r\n<HEAD>\r\n<TITLE>Archive report</TITLE>\r\n"
            "<STYLE TYPE=\"text/css\">\r\nTD { font-family: Arial; font-size: 9pt }\r\n</STYLE>\r\n</HEAD>\r\n"
            "<BODY BGCOLOR=white>\r\n<H1 ALIGN=center>Boiler house, hourly values</H1>\r\n"
            "<TABLE BORDER=1 CELLPADDING=2 WIDTH=\"100%\">\r\n<TR><TH>Time<TH>Channel<TH>Value<TH>State</TR>\r\n";
        char row[512];
        for (int i = 0; s.size() < 10 * 1000 * 1000; ++i) {
            std::snprintf(row, sizeof row,
                          "<TR><TD NOWRAP>2026-12-15 %02d:%02d:%02d</TD><TD>Boiler %d &amp; flue gas T%d</TD>"
                          "<TD ALIGN=right STYLE=\"color:#%06X\">%d.%02d</TD><TD>%s</TD></TR>\r\n",
                          i / 3600 % 24, i / 60 % 60, i % 60, i % 7, i % 13, (i * 2654435761u) & 0xFFFFFF, i % 1000,
                          i % 100, i % 17 ? "ok" : "<B>alarm</B>");
            s += row;
        }
        s += "</TABLE>\r\n<P>End of report.\r\n</BODY>\r\n</HTML>\r\n";
        return s;
    }();
    return page;
}

// Collects the printed page in a string whose capacity stays across iterations.
class string_buf : public std::streambuf {
public:
    std::string data;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        data.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) data += static_cast<char>(c);
        return c;
    }
};

void BM_pagewell_parse(benchmark::State& state) {
    const std::string& page = report_page();
    for (auto _ : state) {
        rc_ptr<html_document> doc = rc_make<html_document>();
        if (!doc->parse(page.data(), page.size())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc->body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_pagewell_parse_print(benchmark::State& state) {
    const std::string& page = report_page();
    string_buf buf;
    buf.data.reserve(page.size() * 11 / 10);
    for (auto _ : state) {
        buf.data.clear();
        rc_ptr<html_document> doc = rc_make<html_document>();
        if (!doc->parse(page.data(), page.size())) state.SkipWithError("parse failed");
        std::ostream out(&buf);
        doc->print(out, PRINT_NORMALIZED);
        benchmark::DoNotOptimize(buf.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    state.counters["out_bytes"] = static_cast<double>(buf.data.size());
}

void BM_libxml2_htmlReadMemory(benchmark::State& state) {
    const std::string& page = report_page();
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, nullptr,
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        if (!doc) state.SkipWithError("libxml2 parse failed");
        benchmark::DoNotOptimize(doc);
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
        htmlDocDumpMemory(doc, &mem, &size);
        benchmark::DoNotOptimize(mem);
        xmlFree(mem);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

}  // namespace

BENCHMARK(BM_pagewell_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pagewell_parse_print)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libxml2_htmlReadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libxml2_htmlReadMemory_dump)->Unit(benchmark::kMillisecond);
