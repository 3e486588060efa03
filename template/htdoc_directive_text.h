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

// Hands piece(text) the runs of the text between its placeholders and, in
// between, the text that lookup(name) gives for each (the placeholder itself
// when lookup answers null), in order. False when there is no placeholder.
template <class Lookup, class Piece>
bool for_each_substituted_piece(std::string_view text, Lookup& lookup, Piece&& piece) {
    std::size_t b = 0, e = 0;
    if (!find_placeholder(text, 0, b, e)) return false;
    std::size_t pos = 0;
    do {
        piece(text.substr(pos, b - pos));
        const std::string* value = lookup(text.substr(b + 2, e - b - 2));
        piece(value ? std::string_view(*value) : text.substr(b, e - b + 1));
        pos = e + 1;
    } while (find_placeholder(text, pos, b, e));
    piece(text.substr(pos));
    return true;
}

// Replaces every placeholder whose name lookup(name) knows by the text it gives
// (lookup answers null for unknown names, which stay as written). False, and out
// untouched, when the text holds no placeholder. The result's length is known
// before it is made: reserve(length) hears of it first, and may throw to
// refuse a text that long.
template <class Lookup, class Reserve>
bool substitute_placeholders(std::string_view text, Lookup&& lookup, std::string& out, Reserve&& reserve) {
    std::size_t length = 0;
    if (!for_each_substituted_piece(text, lookup, [&](std::string_view p) { length += p.size(); })) return false;
    reserve(length);
    std::string result;
    result.reserve(length);
    for_each_substituted_piece(text, lookup, [&](std::string_view p) { result.append(p); });
    out = std::move(result);
    return true;
}

template <class Lookup>
bool substitute_placeholders(std::string_view text, Lookup&& lookup, std::string& out) {
    return substitute_placeholders(text, lookup, out, [](std::size_t) {});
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
    // The text from the position on.
    std::string_view rest() const { return rest_from(pos_); }
    std::string_view rest_from(std::size_t at) const { return at < text_.size() ? text_.substr(at) : std::string_view(); }
    std::size_t position() const noexcept { return pos_; }
    // Whether a "%{ ... }%" block stands at the position.
    bool at_block() const noexcept { return pos_ + 1 < text_.size() && text_[pos_] == '%' && text_[pos_ + 1] == '{'; }
    // An identifier, or a quoted text decoded of its escapes.
    bool read_name(std::string& name);
    // An identifier spelled exactly as the keyword.
    bool read_keyword(std::string_view keyword);
    bool read_char(char c);
    // The value at the position: a "%{ ... }%" block, or plain text up to the next
    // name that is followed by "=".
    void read_value(std::string& value);
    // The same as a part of the text being read.
    void read_value(std::string_view& value);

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

// The kind word of a directive kind ("ELT" for directive_elt).
const char* directive_kind_word(int kind);
