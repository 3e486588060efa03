// The statements of the operator's help that tests hold the program to: each
// is marked in the help pages with <span class="NAME">.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"

struct help_statement {
    std::string page;             // file name of the help page
    std::size_t from = 0, to = 0;  // the span's text in the page's bytes
    std::string text;             // help_plain_text of the span, its entities decoded
};

// The text with each run of white space within it one blank, none at its ends.
inline std::string help_collapse_blanks(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            blank = true;
        } else {
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += c;
        }
    }
    return out;
}

// HTML text without its tags, each run of white space within it one blank.
inline std::string help_plain_text(const std::string& html) {
    std::string text;
    bool in_tag = false;
    for (char c : html) {
        if (in_tag)
            in_tag = c != '>';
        else if (c == '<')
            in_tag = true;
        else
            text += c;
    }
    return help_collapse_blanks(text);
}

// The text of HTML with the entities that the help writes decoded.
inline std::string help_unescape(const std::string& html) {
    static const std::pair<const char*, char> entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    out.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
        bool decoded = false;
        if (html[i] == '&') {
            for (const auto& [entity, c] : entities) {
                const std::size_t n = std::char_traits<char>::length(entity);
                if (html.compare(i, n, entity) == 0) {
                    out += c;
                    i += n - 1;
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out += html[i];
    }
    return out;
}

// A <pre class="..." id="..."> block of a help page, its text decoded.
struct help_block {
    std::string id;
    std::string title;     // the file a block of a file's text names
    std::size_t at = 0;    // where the block stands in the page's bytes
    std::string text;
};

// Every block of the class on the page, in order.
inline std::vector<help_block> help_blocks(const std::string& page, const std::string& klass) {
    const std::string text = read_whole_file(PAGEWELL_SOURCE_DIR "/res/help/" + page);
    const std::string open = "<pre class=\"" + klass + "\"";
    std::vector<help_block> out;
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const std::size_t tag_end = text.find('>', at);
        const std::size_t end = text.find("</pre>", tag_end);
        if (tag_end == std::string::npos || end == std::string::npos) break;
        help_block b;
        const std::string tag = text.substr(at, tag_end - at);
        auto attribute = [&tag](const std::string& name) {
            const std::size_t from = tag.find(" " + name + "=\"");
            if (from == std::string::npos) return std::string();
            const std::size_t value = from + name.size() + 3;
            return tag.substr(value, tag.find('"', value) - value);
        };
        b.id = attribute("id");
        b.title = attribute("title");
        b.at = at;
        b.text = help_unescape(text.substr(tag_end + 1, end - tag_end - 1));
        out.push_back(std::move(b));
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
            s.text = help_unescape(help_plain_text(page.substr(s.from, s.to - s.from)));
            out.push_back(std::move(s));
        }
    }
    return out;
}

// The help makes the statement of that name, in these words, somewhere and
// wherever it makes it: the test beside it holds the program to them.
inline void expect_help_says(const std::string& name, const std::string& text) {
    const std::vector<help_statement> said = help_statements(name);
    EXPECT_FALSE(said.empty()) << "the help has no statement " << name;
    for (const help_statement& h : said) EXPECT_EQ(h.text, text) << h.page << ": " << name;
}

// Whether the README says text, each run of white space in either one blank.
inline bool readme_says(const std::string& text) {
    return help_collapse_blanks(read_whole_file(PAGEWELL_SOURCE_DIR "/README.md")).find(help_collapse_blanks(text)) !=
           std::string::npos;
}
