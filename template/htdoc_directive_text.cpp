/*
 * Reads directive text through a cursor over a view, so the characters must outlive the reader. A
 * caller sets the text, lets read_kind put the cursor behind the kind word, then takes names,
 * keywords, single characters and values from there. A single read that fails leaves the cursor
 * where it stood, while the composed reads stop at the first part that does not fit. Identifiers
 * and quoted texts are passed over as whole units, so a mark inside quotes is not mistaken for
 * syntax.
 */
#include "template/htdoc_directive_text.h"

#include <cstring>

#include "lang/evl_format.h"

// Decodes in one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". The text must not be a view of out, which is cleared first.
void html_unescape(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            std::string_view rest = text.substr(i);
            // Skips one less than the entity's length, since the loop's own step adds the last
            // character.
            if (rest.substr(0, 5) == "&amp;") { out.push_back('&'); i += 4; continue; }
            if (rest.substr(0, 4) == "&lt;") { out.push_back('<'); i += 3; continue; }
            if (rest.substr(0, 4) == "&gt;") { out.push_back('>'); i += 3; continue; }
        }
        out.push_back(text[i]);
    }
}

// On success end is the index of the closing brace: "a{$b}" gives begin 1 and end 4, and a search
// goes on at end + 1. Without a match both stay untouched.
bool find_placeholder(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) {
    for (std::size_t i = from; i + 1 < text.size(); ++i) {
        if (text[i] == '{' && text[i + 1] == '$') {
            std::size_t close = text.find('}', i + 2);
            // No closing brace after this opening means none after a later one either, so the
            // search can stop.
            if (close == std::string_view::npos) return false;
            begin = i;
            end = close;
            return true;
        }
    }
    return false;
}

namespace {
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool identifier_start(unsigned char c) { return c == '_' || c == '$' || is_letter(c); }
// Indexed by directive_kind, so the order must match that enum.
const char* const kind_words[] = {"ELT", "VAR", "DOC", "WIZ", "WPARM"};
}  // namespace

const char* directive_kind_word(int kind) { return kind >= 0 && kind < 5 ? kind_words[kind] : "?"; }

// Digits and dots may continue a name but not begin one.
bool directive_name_char(unsigned char c) {
    return identifier_start(c) || c == '.' || (c >= '0' && c <= '9');
}

// The kind words are matched in capitals, and the cursor moves only when one fits.
int directive_text_reader::read_kind() {
    if (text_.size() < 4 || text_.substr(0, 4) != "$QV ") return -1;
    for (int k = 0; k < 5; ++k) {
        std::string_view word = kind_words[k];
        std::size_t after = 4 + word.size();
        if (text_.substr(4, word.size()) != word) continue;
        // The word must end here: "$QV VARX" is not a VAR.
        if (after < text_.size() && directive_name_char(static_cast<unsigned char>(text_[after]))) continue;
        pos_ = after;
        return k;
    }
    return -1;
}

void directive_text_reader::skip_blanks() {
    while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Expects a quote mark at the given index. A backslash takes the next character with it, so an
// escaped mark does not close the text.
std::size_t directive_text_reader::quoted_end(std::size_t at, bool* closed) const {
    char mark = text_[at];
    std::size_t i = at + 1;
    while (i < text_.size() && text_[i] != mark) i += (text_[i] == '\\') ? 2 : 1;
    // A backslash as the last character carries i past the end, which counts as not closed.
    bool found = i < text_.size();
    if (closed) *closed = found;
    return found ? i + 1 : text_.size();
}

std::size_t directive_text_reader::identifier_end(std::size_t at) const {
    std::size_t i = at + 1;
    while (i < text_.size() && directive_name_char(static_cast<unsigned char>(text_[i]))) ++i;
    return i;
}

bool directive_text_reader::read_name(std::string& name) {
    name.clear();
    if (at_end()) return false;
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (identifier_start(c)) {
        std::size_t e = identifier_end(pos_);
        name.assign(text_.substr(pos_, e - pos_));
        pos_ = e;
        return true;
    }
    if (c == '"' || c == '\'') {
        bool closed = false;
        std::size_t e = quoted_end(pos_, &closed);
        // Without its closing mark the text runs to the end.
        std::size_t content_end = closed ? e - 1 : e;
        // For "ab" in quotes at 0, e is 4 and content_end 3, so two characters are decoded;
        // without the closing mark both are 3 and the length is the same.
        unescape_literal(text_.data() + pos_ + 1, content_end - pos_ - 1, name);
        pos_ = e;
        return true;
    }
    return false;
}

bool directive_text_reader::read_keyword(std::string_view keyword) {
    if (at_end() || !identifier_start(static_cast<unsigned char>(text_[pos_]))) return false;
    std::size_t e = identifier_end(pos_);
    // Compares the whole identifier, so NAMES is not taken for NAME.
    if (text_.substr(pos_, e - pos_) != keyword) return false;
    pos_ = e;
    return true;
}

bool directive_text_reader::read_char(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
}

void directive_text_reader::read_value(std::string_view& value) {
    value = {};
    if (text_.substr(pos_, 2) == "%{") {
        std::size_t i = pos_ + 2;
        while (i < text_.size()) {
            char c = text_[i];
            // A "}%" inside quotes does not close the block.
            if (c == '"' || c == '\'') { i = quoted_end(i); continue; }
            if (c == '}' && i + 1 < text_.size() && text_[i + 1] == '%') {
                value = text_.substr(pos_ + 2, i - pos_ - 2);
                pos_ = i + 2;
                return;
            }
            ++i;
        }
        // A block that is never closed takes all the remaining text.
        value = text_.substr(pos_ + 2);
        pos_ = text_.size();
        return;
    }
    std::size_t start = pos_;
    std::size_t i = pos_;
    // With "1 + B C = 2" at the cursor, B is followed by no "=" and is passed over, while C is;
    // the value is "1 + B" and the cursor rests on C for the next assignment.
    while (i < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[i]);
        std::size_t unit_end;
        if (identifier_start(c)) unit_end = identifier_end(i);
        else if (c == '"' || c == '\'') unit_end = quoted_end(i);
        else { ++i; continue; }
        std::size_t j = unit_end;
        while (j < text_.size() && is_blank(static_cast<unsigned char>(text_[j]))) ++j;
        if (j < text_.size() && text_[j] == '=') {
            // The value ends before the next name of an assignment, without the blanks before it.
            std::size_t e = i;
            while (e > start && is_blank(static_cast<unsigned char>(text_[e - 1]))) --e;
            value = text_.substr(start, e - start);
            pos_ = i;
            return;
        }
        i = unit_end;
    }
    value = text_.substr(start);
    pos_ = text_.size();
}

void directive_text_reader::read_value(std::string& value) {
    std::string_view v;
    read_value(v);
    value.assign(v);
}

// False can come after the cursor has moved, past a name without "=" for instance, so a caller
// that wants to try another form must keep the position itself.
bool directive_text_reader::read_assignment(std::string& name, std::string& value) {
    value.clear();
    skip_blanks();
    if (!read_name(name)) return false;
    skip_blanks();
    if (!read_char('=')) return false;
    skip_blanks();
    read_value(value);
    return true;
}

bool directive_text_reader::read_name_value(std::string& name, std::string& value) {
    name.clear();
    value.clear();
    skip_blanks();
    if (!read_keyword("NAME")) return false;
    skip_blanks();
    if (!read_char('=')) return false;
    skip_blanks();
    if (!read_name(name)) return false;
    skip_blanks();
    if (!read_keyword("VALUE")) return false;
    skip_blanks();
    if (!read_char('=')) return false;
    skip_blanks();
    read_value(value);
    return true;
}
