// The statements of the operator's help that tests hold the program to: each
// is marked in the help pages with <span class="NAME">.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

struct help_statement {
    std::string page;             // file name of the help page
    std::size_t from = 0, to = 0;  // the span's text in the page's bytes
    std::string text;             // help_plain_text of the span
};

// HTML text without its tags, each run of white space within it one blank.
inline std::string help_plain_text(const std::string& html) {
    std::string out;
    bool in_tag = false, blank = false;
    for (char c : html) {
        if (in_tag) {
            in_tag = c != '>';
        } else if (c == '<') {
            in_tag = true;
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            blank = true;
        } else {
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += c;
        }
    }
    return out;
}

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
            s.text = help_plain_text(page.substr(s.from, s.to - s.from));
            out.push_back(std::move(s));
        }
    }
    return out;
}
