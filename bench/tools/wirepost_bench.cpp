// The mail agent's own work on a page before it goes: the quoted-printable
// text and the page's image references turned to cid: URLs. Both grow with
// the page (and the number of its images), never faster.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/wirepost/mime_text.h"

namespace {

// A report page of about `bytes` bytes: table rows with text beyond ASCII,
// blanks before line ends, "=" signs and lines longer than a mail line.
std::string report_page(std::size_t bytes) {
    std::string page = "<HTML><BODY>\r\n<TABLE>\r\n";
    for (int row = 0; page.size() < bytes; ++row)
        page += "<TR><TD>Kessel " + std::to_string(row) +
                " \xc3\xbc" "berhitzt</TD><TD>T=512.4 \xc2\xb0" "C</TD><TD>\xe6\x97\xa5\xe6\x8a\xa5</TD>"
                "<TD>a long cell that runs past the width of one mail line of seventy-six</TD></TR> \r\n";
    return page + "</TABLE></BODY></HTML>\r\n";
}

void BM_QuotedPrintableGrowth(benchmark::State& state) {
    const std::string page = report_page(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(wirepost_mime::quoted_printable(page));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QuotedPrintableGrowth)->Arg(1 << 20)->Arg(1 << 22)->Complexity()->Unit(benchmark::kMillisecond);

// A page with n images, each named twice among other attributes, and one
// more reference that names no image.
void BM_CidReferencesGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    wirepost_mime::image_cids cids;
    std::string page = "<HTML><BODY BACKGROUND=\"bg.gif\">\r\n";
    for (int i = 0; i < n; ++i) {
        std::string name = "report_0004_" + std::to_string(i) + ".png";
        cids.emplace(name, "part" + std::to_string(i + 1) + ".6b2435a4.32191.2328a2bc8926a87a@plant.test");
        page += "<P class=chart><IMG alt=\"chart " + std::to_string(i) + "\" SRC=\"" + name +
                "\" width=640 height=480><img src=" + name + "><img src=\"other.gif\"></P>\r\n";
    }
    page += "</BODY></HTML>\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(wirepost_mime::with_cid_references(page, cids));
    state.SetComplexityN(n);
}
BENCHMARK(BM_CidReferencesGrowth)->Arg(1 << 12)->Arg(1 << 14)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
