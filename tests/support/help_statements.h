// The statements of the operator's help that tests hold the program to: each
// is marked in the help pages with <span class="NAME">.
#pragma once

#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"

struct help_statement {
    std::string page;             // file name of the help page
    std::size_t from = 0, to = 0;  // the span's text in the page's bytes
    std::string text;             // tags dropped, white space folded
};

// Every statement of that name, page by page.
inline std::vector<help_statement> help_statements(const std::string& name) {
    const std::string open = "<span class=\"" + name + "\">";
    std::vector<help_statement> out;
    for (const auto& entry : std::filesystem::directory_iterator(PAGEWELL_SOURCE_DIR "/res/help")) {
        if (entry.path().extension() != ".html") continue;
        const std::string page = read_whole_file(entry.path().string());
        for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
            help_statement s;
            s.page = entry.path().filename().string();
            s.from = at + open.size();
            s.to = page.find("</span>", s.from);
            if (s.to == std::string::npos) s.to = page.size();
            s.text = std::regex_replace(std::regex_replace(page.substr(s.from, s.to - s.from), std::regex("<[^>]*>"), ""),
                                        std::regex("\\s+"), " ");
            out.push_back(std::move(s));
        }
    }
    return out;
}
