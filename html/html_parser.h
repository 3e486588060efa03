// Reading HTML into the object model: a tokenizer that never rejects markup, a tree
// builder driven by the element table, and the normalizer that gives the tree its
// HTML, HEAD, BODY shape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html/html_object.h"

// Token kinds of html_parser::next_token.
enum : int {
    HTML_TOKEN_END = -1,
    HTML_TOKEN_START_TAG = 0,
    HTML_TOKEN_END_TAG = 1,
    HTML_TOKEN_DECLARATION = 2,
    HTML_TOKEN_TEXT = 3,
    HTML_TOKEN_COMMENT = 4,
    HTML_TOKEN_SPACE = 5,
};

class html_parser {
public:
    html_parser() = default;
    ~html_parser();
    html_parser(const html_parser&) = delete;
    html_parser& operator=(const html_parser&) = delete;

    // Tokenizes the whole input and builds the tree into list (appended at its end).
    void parse(const char* data, std::size_t size, html_element*& list);

    // The table row; else this parse's dynamic definition of that name with one more
    // reference; else a new one, its creation reference going to the caller.
    const html_elt_def* lookup_element_def(const char* name);

    // Exposed for tests of the scanner: the next token's kind, its text in text().
    void reset(const char* data, std::size_t size);
    int next_token();
    const std::string& text() const noexcept { return text_; }
    // Comments of the last parse whose text begins with "$QV ".
    std::int32_t directive_comments() const noexcept { return directive_comments_; }

private:
    int read() noexcept {
        if (npush_) return push_[--npush_];
        return cur_ < end_ ? static_cast<unsigned char>(*cur_++) : -1;
    }
    void push_back(int c) noexcept {
        if (c >= 0 && npush_ < 16) push_[npush_++] = c;
    }
    // The steps of next_token. markup_none: the "<" just read is text;
    // markup_after_text: markup starts there but the text before it is the
    // token now, so the markup is pushed back, "<" included.
    static constexpr int markup_none = -2;
    static constexpr int markup_after_text = -3;
    // The text up to the next "<" in one step; kind becomes text at its first non-blank.
    void read_text_run(int& kind);
    // After "<": the token that starts there, read whole, or markup_none or markup_after_text.
    int read_markup();
    // After "<!": a comment when "--" follows, else a declaration.
    int read_markup_after_bang();
    // Reads a token whose opening has been read, unless text comes before it:
    // then unread, "<" last, goes back for the next call.
    int start_markup(int token, const char* unread);
    void read_name(bool upper);
    void read_comment();
    void read_declaration();
    void read_attributes(html_elt_tag* tag);
    void read_raw_content(const html_elt_def* def);
    void skip_to_tag_end();
    void tokenize();
    void append_token(html_element* e) noexcept;
    // Nests the tokens taken so far; all of them when final, else all but the
    // last, whose flags the white space after it may still change.
    void build_tree(bool final);
    void drop_tokens() noexcept;

    const char* cur_ = nullptr;
    const char* end_ = nullptr;
    int push_[16] = {};
    int npush_ = 0;
    std::string text_;
    // Where the comment being read began, and what read_comment saw of its end.
    const char* comment_at_ = nullptr;
    std::int32_t comment_flags_ = 0;
    // Lines counted up to line_counted_ (line_ is the line there), and the
    // directive comments met.
    const char* line_counted_ = nullptr;
    std::int32_t line_ = 1;
    std::int32_t directive_comments_ = 0;

    // Token list from the cursor (the next token the tree builder takes) to the last
    // token made; it holds each token's creation reference.
    html_element* cursor_ = nullptr;
    html_element* last_ = nullptr;

    // Tree builder state: the open elements, innermost last, each with the place of
    // its next child; per definition, how many are open, so an end tag knows at once
    // whether it closes one or is a stray.
    struct open_element {
        html_elt_tag* tag;
        html_element** tail;
    };
    std::vector<open_element> open_chain_;
    int static_open_[html_element_count] = {};
    std::unordered_map<const html_elt_def*, int> dynamic_open_;
    html_element** top_tail_ = nullptr;
    html_element** directive_tail_ = nullptr;  // an empty element taking "$QV ELT" comments

    // Dynamic definitions made during this parse, by name; the cache holds no references.
    std::unordered_map<std::string_view, html_elt_def_dynamic*> dynamic_defs_;
};

// Gives a parsed element list the shape HTML, HEAD, BODY; false when the first
// element after comments and declarations is not an HTML tag.
bool normalize_document(html_element*& list);

// The class of an element as the normalizer sees it.
int classify_element(html_element* e) noexcept;

