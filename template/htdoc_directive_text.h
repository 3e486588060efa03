// The text level of template directives: the comments that begin with "$QV ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum directive_kind : int {
    directive_elt = 0,
    directive_var = 1,
    directive_doc = 2,
    directive_wiz = 3,
    directive_wparm = 4,
};

// "&amp;", "&lt;" and "&gt;" decoded; every other "&" stays as written.
void html_unescape(std::string_view text, std::string& out);

// The next "{$...}" placeholder at or after from: [begin, end) includes the braces.
bool find_placeholder(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end);

// Replaces every placeholder whose name lookup(name) knows by the text it gives
// (lookup answers null for unknown names, which stay as written). False, and out
// untouched, when the text holds no placeholder.
template <class Lookup>
bool substitute_placeholders(std::string_view text, Lookup&& lookup, std::string& out) {
    std::size_t b = 0, e = 0;
    if (!find_placeholder(text, 0, b, e)) return false;
    std::string result;
    std::size_t pos = 0;
    do {
        result.append(text.substr(pos, b - pos));
        const std::string* value = lookup(text.substr(b + 2, e - b - 2));
        if (value) result.append(*value);
        else result.append(text.substr(b, e - b + 1));
        pos = e + 1;
    } while (find_placeholder(text, pos, b, e));
    result.append(text.substr(pos));
    out = std::move(result);
    return true;
}

template <class Lookup>
void substitute_parameters(std::string& text, Lookup&& lookup) {
    std::string out;
    if (substitute_placeholders(text, lookup, out)) text = std::move(out);
}

// Reads the parts of one prepared directive text.
class directive_text_reader {
public:
    void set_text(std::string_view text) {
        text_ = text;
        pos_ = 0;
    }
    // The kind word after "$QV ", or -1 when the text is no directive.
    int read_kind();
    void skip_blanks();
    bool at_end() const { return pos_ >= text_.size(); }
    // An identifier, or a quoted text decoded of its escapes.
    bool read_name(std::string& name);
    // An identifier spelled exactly as the keyword.
    bool read_keyword(std::string_view keyword);
    bool read_char(char c);
    // The value at the position: a "%{ ... }%" block, or plain text up to the next
    // name that is followed by "=".
    void read_value(std::string& value);

    // name = value
    bool read_assignment(std::string& name, std::string& value);
    // NAME = name VALUE = value
    bool read_name_value(std::string& name, std::string& value);

private:
    std::size_t quoted_end(std::size_t at, bool* closed = nullptr) const;
    std::size_t identifier_end(std::size_t at) const;

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool directive_name_char(unsigned char c);
