// A report page of one long table (10 MB), as a task writes it, with Windows
// line ends: the static page that the HTML and render benchmarks read.
#pragma once

#include <cstdio>
#include <string>

inline std::string bench_report_page() {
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
}
