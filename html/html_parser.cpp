/*
 * Turns HTML bytes into an element tree, then gives that tree one HTML element holding a HEAD and
 * a BODY. html_document::parse runs html_parser::parse, where tokenize alternates next_token with
 * build_tree, so tokens pass from a short pending list into the caller's tree as they are made.
 * The scanner's steps share cur_, a small push-back stack and text_, which later reads overwrite,
 * so a token's text is copied into its element first. normalize_document then reshapes the tree by
 * the class bits of classify_element. A failed parse leaves the document cleared.
 */
#include "html/html_parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <istream>
#include <new>

#include "core/ascii.h"
#include "core/run_clock.h"
#include "html/html_chars.h"

using namespace html_chars;

namespace {
constexpr char k_elt_directive[] = "$QV ELT";
constexpr char k_directive_prefix[] = "$QV ";

const html_elt_def* row(int index) noexcept { return &html_element_table[index]; }

// line after the line ends from from up to to. memchr steps over a line
// where a loop over its bytes takes several instructions per byte, and a
// directive-heavy template counts every line it has.
std::int32_t add_line_ends(std::int32_t line, const char* from, const char* to) noexcept {
    while (from < to) {
        const char* end = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(to - from)));
        if (!end) break;
        if (line < INT32_MAX) ++line;
        from = end + 1;
    }
    return line;
}

// Compares addresses, not names: a dynamic definition lies outside the table and so cannot match.
bool is_structure_def(const html_elt_def* def) noexcept {
    return def == row(HTML_DEF_HTML) || def == row(HTML_DEF_HEAD) || def == row(HTML_DEF_BODY);
}

bool has_line_end(const std::string& s) noexcept {
    return s.find_first_of("\r\n") != std::string::npos;
}

// Needs a non-null element, and costs a walk over the whole list.
html_element* last_of(html_element* e) noexcept {
    while (e->next) e = e->next;
    return e;
}
}  // namespace

html_parser::~html_parser() { drop_tokens(); }

// The list released here holds just the tokens not yet nested; those already taken belong to the
// caller's tree. The open chain and the tails are bare pointers into that tree, so they are
// forgotten, not released.
void html_parser::drop_tokens() noexcept {
    release_element_list(cursor_);
    last_ = nullptr;
    dynamic_defs_.clear();
    open_chain_.clear();
    std::fill(std::begin(static_open_), std::end(static_open_), 0);
    dynamic_open_.clear();
    top_tail_ = directive_tail_ = nullptr;
}

// The input is not copied: data must stay valid until the last token has been read.
void html_parser::reset(const char* data, std::size_t size) {
    drop_tokens();
    cur_ = data;
    end_ = data + size;
    line_counted_ = comment_at_ = data;
    line_ = 1;
    directive_comments_ = 0;
    npush_ = 0;
    text_.clear();
}

const html_elt_def* html_parser::lookup_element_def(const char* name) {
    if (const html_elt_def* def = find_element_def(name)) return def;
    auto it = dynamic_defs_.find(std::string_view(name));
    if (it != dynamic_defs_.end()) {
        it->second->add_ref();
        return it->second;
    }
    html_elt_def_dynamic* def = rc_new<html_elt_def_dynamic>();
    try {
        // The map key is a view of the definition's own copy of the name, so that copy is made
        // first. The argument would not do as a key, since tokenize passes text_, which the next
        // read overwrites.
        def->name = dup_string(name, -1);
        dynamic_defs_.emplace(std::string_view(def->name), def);
    } catch (...) {
        def->release();
        throw;
    }
    return def;
}

void html_parser::read_name(bool upper) {
    text_.clear();
    for (;;) {
        int c = read();
        if (!is_name_char(c)) {
            // The character that ends the name goes back for the caller; read_attributes, for one,
            // must still see the ">" after a tag name. At the end of input push_back ignores the
            // negative value.
            push_back(c);
            return;
        }
        text_ += static_cast<char>(upper ? ascii_upper(c) : c);
    }
}

void html_parser::read_comment() {
    text_.clear();
    comment_flags_ = 0;
    // The comment opening has just been read and nothing is pushed back at this point, so cur_ is
    // exactly where the comment's text starts.
    comment_at_ = cur_;
    for (;;) {
        // Pushed-back characters come before cur_ in the input, so the bulk copy has to wait until
        // they have been read.
        if (!npush_) {
            // Plain run up to the next dash in one step.
            const char* dash = static_cast<const char*>(std::memchr(cur_, '-', static_cast<std::size_t>(end_ - cur_)));
            const char* stop = dash ? dash : end_;
            text_.append(cur_, stop);
            cur_ = stop;
        }
        int c = read();
        if (c < 0) {
            comment_flags_ = ELT_COMMENT_UNENDED;
            return;
        }
        if (c == '-') {
            // One dash is plain text: in "a-b" the dash is appended and b goes back to be read in
            // the next round. Two dashes end the text.
            int d = read();
            if (d == '-') {
                // Everything up to the next ">" goes, further dashes included.
                for (;;) {
                    c = read();
                    // For "a--x>" the text stays "a" and the x sets ELT_COMMENT_CUT; for "a--->"
                    // the extra dash sets nothing. Input that ends here adds ELT_COMMENT_UNENDED
                    // beside a cut already noted.
                    if (c < 0) comment_flags_ |= ELT_COMMENT_UNENDED;
                    if (c < 0 || c == '>') return;
                    if (c != '-') comment_flags_ |= ELT_COMMENT_CUT;
                }
            }
            text_ += '-';
            push_back(d);
            continue;
        }
        text_ += static_cast<char>(c);
    }
}

// The text starts with the "!" or "?" that the markup readers pushed back. A ">" inside quotes
// does not end the declaration; the quotes are kept in the text, the closing ">" is not.
void html_parser::read_declaration() {
    text_.clear();
    for (;;) {
        int c = read();
        if (c < 0 || c == '>') return;
        text_ += static_cast<char>(c);
        if (c == '"' || c == '\'') {
            int q = c;
            for (;;) {
                c = read();
                if (c < 0) return;
                text_ += static_cast<char>(c);
                if (c == q) break;
            }
        }
    }
}

// Leaves text_ alone, which tokenize relies on when it calls this between reading raw content and
// copying it. A ">" inside quotes is passed over.
void html_parser::skip_to_tag_end() {
    for (;;) {
        int c = read();
        if (c < 0 || c == '>') return;
        if (c == '"' || c == '\'') {
            int q = c;
            do c = read();
            while (c >= 0 && c != q);
            if (c < 0) return;
        }
    }
}

// Text gathers until real markup or the end of input. In "a < b" the "<" is followed by a blank,
// so read_markup declines it, it is added as text, and the whole comes out as one text token.
int html_parser::next_token() {
    text_.clear();
    int kind = HTML_TOKEN_SPACE;
    for (;;) {
        read_text_run(kind);
        int c = read();
        // Text pending at the end of input goes out first; the next call finds text_ empty and
        // reports the end.
        if (c < 0) return text_.empty() ? HTML_TOKEN_END : kind;
        if (c != '<') {
            text_ += static_cast<char>(c);
            if (!is_space(c)) kind = HTML_TOKEN_TEXT;
            continue;
        }
        int token = read_markup();
        if (token == markup_after_text) return kind;
        if (token != markup_none) return token;
        // The "<" is text.
        text_ += '<';
        kind = HTML_TOKEN_TEXT;
    }
}

void html_parser::read_text_run(int& kind) {
    // With characters pushed back the run cannot start at cur_; next_token then takes them one at
    // a time.
    if (npush_ || cur_ >= end_) return;
    const char* lt = static_cast<const char*>(std::memchr(cur_, '<', static_cast<std::size_t>(end_ - cur_)));
    const char* stop = lt ? lt : end_;
    if (kind == HTML_TOKEN_SPACE)
        for (const char* q = cur_; q < stop; ++q)
            if (!is_space(static_cast<unsigned char>(*q))) {
                kind = HTML_TOKEN_TEXT;
                break;
            }
    text_.append(cur_, stop);
    cur_ = stop;
}

int html_parser::read_markup() {
    int d = read();
    if (d == '!') return read_markup_after_bang();
    if (d == '?') {
        push_back(d);
        return start_markup(HTML_TOKEN_DECLARATION, "");
    }
    if (d == '/') {
        int e = read();
        // For "</3" the 3 goes back first and the slash second, so they are read again in input
        // order, behind the "<" that next_token adds as text.
        push_back(e);
        if (is_letter(e)) return start_markup(HTML_TOKEN_END_TAG, "/");
        push_back('/');
        return markup_none;
    }
    push_back(d);
    return is_letter(d) ? start_markup(HTML_TOKEN_START_TAG, "") : markup_none;
}

int html_parser::read_markup_after_bang() {
    int e = read();
    if (e == '-') {
        int f = read();
        // The unread string is spelled backwards because the character pushed last is read first.
        if (f == '-') return start_markup(HTML_TOKEN_COMMENT, "--!");
        push_back(f);
    }
    push_back(e);
    push_back('!');
    return start_markup(HTML_TOKEN_DECLARATION, "");
}

int html_parser::start_markup(int token, const char* unread) {
    // White space alone counts as text here too, so it becomes a token of its own. The next call
    // starts with text_ empty, meets the same markup again and reads it.
    if (!text_.empty()) {
        for (const char* p = unread; *p; ++p) push_back(static_cast<unsigned char>(*p));
        push_back('<');
        return markup_after_text;
    }
    if (token == HTML_TOKEN_COMMENT)
        read_comment();
    else if (token == HTML_TOKEN_DECLARATION)
        read_declaration();
    else
        read_name(true);
    return token;
}

void html_parser::read_attributes(html_elt_tag* tag) {
    html_element** tail = &tag->attributes;
    for (;;) {
        int c = read();
        if (c < 0 || c == '>') return;
        if (!is_letter(c)) continue;
        push_back(c);
        read_name(true);
        // Linked to the tag before it is filled, so that the tag already owns it if copying the
        // name or value throws.
        html_attr* a = rc_new<html_attr>();
        *tail = a;
        tail = &a->next;
        a->name = dup_string(text_);
        do c = read();
        while (is_space(c));
        // No value follows. The character read is the ">" or belongs to whatever comes next: in "a
        // b=1" it is the b, which has to go back to start the second attribute.
        if (c != '=') {
            push_back(c);
            continue;
        }
        do c = read();
        while (is_space(c));
        text_.clear();
        if (c == '"' || c == '\'') {
            int q = c;
            for (;;) {
                c = read();
                if (c < 0 || c == q) break;
                text_ += static_cast<char>(c);
            }
        } else {
            // An unquoted value runs to white space or ">", so a slash stays in it. The ">" goes
            // back because the outer loop needs it to end the tag.
            while (c >= 0 && !is_space(c) && c != '>') {
                text_ += static_cast<char>(c);
                c = read();
            }
            if (c == '>') push_back(c);
        }
        a->value = dup_string(text_);
    }
}

// Markup inside raw content stays text until an end tag of the same name, compared without regard
// to case. Without one, the rest of the input is the content.
void html_parser::read_raw_content(const html_elt_def* def) {
    text_.clear();
    const char* name = def->name;
    for (;;) {
        if (!npush_) {
            const char* lt = static_cast<const char*>(std::memchr(cur_, '<', static_cast<std::size_t>(end_ - cur_)));
            const char* stop = lt ? lt : end_;
            text_.append(cur_, stop);
            cur_ = stop;
        }
        int c = read();
        if (c < 0) return;
        text_ += static_cast<char>(c);
        if (c != '<') continue;
        // Marks where the possible end tag starts, so that a match can be cut from the text again,
        // while a mismatch simply leaves what was read in place.
        std::size_t lt = text_.size() - 1;
        c = read();
        if (c != '/') {
            push_back(c);
            continue;
        }
        text_ += '/';
        bool mismatch = false;
        for (const char* n = name; *n; ++n) {
            c = read();
            if (ascii_upper(c) != ascii_upper(static_cast<unsigned char>(*n))) {
                push_back(c);
                mismatch = true;
                break;
            }
            text_ += static_cast<char>(c);
        }
        if (mismatch) continue;
        // The name must also end here: for an element named STYLE, "</styles" stays content. The
        // character goes back for skip_to_tag_end.
        c = read();
        push_back(c);
        if (is_name_char(c)) continue;
        text_.resize(lt);
        return;
    }
}

// Takes over the caller's reference. last_ is used just while the list is non-empty, as it means
// nothing once the builder has taken the last token.
void html_parser::append_token(html_element* e) noexcept {
    if (cursor_)
        last_->next = e;
    else
        cursor_ = e;
    last_ = e;
}

template <class T>
static T* new_text_element(const std::string& text) {
    T* e = rc_new<T>();
    try {
        e->text = dup_string(text);
    } catch (...) {
        e->release();
        throw;
    }
    return e;
}

void html_parser::tokenize() {
    // The input read is the work of the run that reads the template, passed
    // to its countdown a piece at a time: past its time limit the rest is not
    // read (html_document::parse fails then).
    constexpr std::ptrdiff_t piece = 16 * run_clock_bytes_per_step;
    const char* counted = cur_;
    const char* next_count = end_ - cur_ > piece ? cur_ + piece : end_;
    for (;;) {
        // Tokens are nested as they come, while they are still in the cache.
        build_tree(false);
        int kind = next_token();
        // Progress is reported in whole steps, a remainder smaller than one step being dropped.
        // When the time is spent, the token just read is dropped as well.
        if (cur_ >= next_count) [[unlikely]] {
            if (run_clock_spent(static_cast<std::size_t>(cur_ - counted) / run_clock_bytes_per_step)) return;
            counted = cur_;
            next_count = end_ - cur_ > piece ? cur_ + piece : end_;
        }
        switch (kind) {
        case HTML_TOKEN_END:
            return;
        case HTML_TOKEN_START_TAG: {
            html_elt_tag* tag = rc_new<html_elt_tag>();
            // Put on the list before it is filled, so that drop_tokens releases it if a later step
            // throws. The name is looked up next because read_attributes overwrites text_.
            append_token(tag);
            tag->def = lookup_element_def(text_.c_str());
            read_attributes(tag);
            if (tag->def->flags & DEF_RAW) {
                // A raw element yields a text token, even an empty one, and an end tag made here
                // even when the input has none, so build_tree closes it like other elements.
                read_raw_content(tag->def);
                skip_to_tag_end();
                append_token(new_text_element<html_elt_text>(text_));
                html_elt_etag* end = rc_new<html_elt_etag>();
                append_token(end);
                // Start and end tag each hold a reference to the definition, since they are
                // released separately.
                add_element_def_ref(tag->def);
                end->def = tag->def;
            }
            break;
        }
        case HTML_TOKEN_END_TAG: {
            html_elt_etag* end = rc_new<html_elt_etag>();
            append_token(end);
            end->def = lookup_element_def(text_.c_str());
            skip_to_tag_end();
            break;
        }
        case HTML_TOKEN_DECLARATION:
            append_token(new_text_element<html_elt_sgml>(text_));
            break;
        case HTML_TOKEN_TEXT:
            append_token(new_text_element<html_elt_text>(text_));
            break;
        case HTML_TOKEN_COMMENT: {
            html_elt_comment* comment = new_text_element<html_elt_comment>(text_);
            append_token(comment);
            comment->flags = comment_flags_;
            if (text_.size() >= sizeof k_directive_prefix - 1 &&
                std::memcmp(text_.data(), k_directive_prefix, sizeof k_directive_prefix - 1) == 0) {
                // Lines are counted only as far as directives need them.
                line_ = add_line_ends(line_, line_counted_, comment_at_);
                line_counted_ = comment_at_;
                comment->line = line_;
                ++directive_comments_;
            }
            break;
        }
        case HTML_TOKEN_SPACE:
            // White space between markup makes no element; a line end in it survives as a flag on
            // the token before. That is why build_tree holds back the last token.
            if (last_ && has_line_end(text_)) last_->flags |= ELT_LINE_BREAK;
            break;
        }
    }
}

// The tree is built with an explicit stack of open elements, so that no depth of
// nesting costs call depth.
void html_parser::build_tree(bool final) {
    auto open_count = [&](const html_elt_def* def) -> int& {
        if (def >= html_element_table && def < html_element_table + html_element_count)
            return static_open_[def - html_element_table];
        return dynamic_open_[def];
    };
    // Unlinks the next token and hands its reference to the caller, which must link or release it.
    auto take = [&]() {
        html_element* tok = cursor_;
        cursor_ = tok->next;
        tok->next = nullptr;
        if (!cursor_) last_ = nullptr;
        return tok;
    };
    auto close_innermost = [&]() {
        --open_count(open_chain_.back().tag->def);
        open_chain_.pop_back();
    };

    while (html_element* tok = cursor_) {
        if (!final && tok == last_) return;
        if (directive_tail_) {
            // An empty element keeps the element directives that directly follow it.
            if (tok->kind() == html_kind::comment &&
                std::strncmp(static_cast<html_elt_comment*>(tok)->text, k_elt_directive,
                             sizeof k_elt_directive - 1) == 0) {
                take();
                *directive_tail_ = tok;
                directive_tail_ = &tok->next;
                continue;
            }
            directive_tail_ = nullptr;
        }
        // The place where the next node of the current level is linked. It is a reference, so
        // advancing it updates top_tail_ or the open element's own entry.
        html_element**& tail = open_chain_.empty() ? top_tail_ : open_chain_.back().tail;
        if (tok->kind() == html_kind::tag) {
            html_elt_tag* tag = static_cast<html_elt_tag*>(tok);
            if (!open_chain_.empty()) {
                std::int32_t mask = open_chain_.back().tag->def->mask;
                // A mask of zero admits every tag. Otherwise a tag sharing no bit with it closes
                // the open element, and since the token is not taken yet, the next round tests it
                // against the enclosing one.
                if (mask && !(tag->def->flags & mask)) {
                    close_innermost();  // ends implicitly; the tag goes to the enclosing level
                    continue;
                }
            }
            take();
            *tail = tag;
            // Has to come before the push_back below, which may move the entries of open_chain_
            // and leave this reference dangling.
            tail = &tag->next;
            if (tag->def->flags & DEF_EMPTY) {
                directive_tail_ = &tag->children;
            } else {
                open_chain_.push_back({tag, &tag->children});
                ++open_count(tag->def);
            }
        } else if (tok->kind() == html_kind::etag) {
            const html_elt_def* def = static_cast<html_elt_etag*>(tok)->def;
            // Closes one element per round until the matching one is innermost. With DIV and then
            // SPAN open, an end tag for DIV first closes SPAN without ELT_END_TAG, then marks and
            // closes DIV; a later end tag for SPAN is a stray.
            if (open_count(def) > 0) {
                html_elt_tag* inner = open_chain_.back().tag;
                if (inner->def == def) {
                    inner->flags |= ELT_END_TAG;
                    if (tok->flags & ELT_LINE_BREAK) inner->flags |= ELT_END_LINE_BREAK;
                    take()->release();
                }
                close_innermost();
            } else {
                take();  // a stray end tag stays where it stood
                *tail = tok;
                tail = &tok->next;
            }
        } else {
            take();
            *tail = tok;
            tail = &tok->next;
        }
    }
}

void html_parser::parse(const char* data, std::size_t size, html_element*& list) {
    reset(data, size);
    top_tail_ = &list;
    while (*top_tail_) top_tail_ = &(*top_tail_)->next;
    tokenize();
    // No name is looked up after this, and the cache holds no references that would keep its
    // definitions alive.
    dynamic_defs_.clear();
    build_tree(true);
    drop_tokens();
}

// Callers test bits: 0x1 marks declarations and comments, which may stand around the structure
// tags, and 0x40 marks TITLE and other head elements. Null gives 0, so the end of a list fails
// every test.
int classify_element(html_element* e) noexcept {
    if (!e) return 0;
    switch (e->kind()) {
    case html_kind::sgml: return 0x3;
    case html_kind::comment: return 0x5;
    case html_kind::text: return 0x208;
    case html_kind::tag: {
        const html_elt_def* def = static_cast<html_elt_tag*>(e)->def;
        if (def == row(HTML_DEF_HTML)) return 0x10;
        if (def == row(HTML_DEF_HEAD)) return 0x20;
        if (def == row(HTML_DEF_BODY)) return 0x100;
        if (def == row(HTML_DEF_TITLE)) return 0xC0;
        if (def && (def->flags & DEF_HEAD)) return 0x240;
        return 0x200;
    }
    default: return 0;
    }
}

// Every HTML, HEAD or BODY tag in the list, at any depth, gives way to its
// children, which are examined in turn. Walked with a stack of resume points.
static void dissolve_structure_tags(html_element*& list) {
    std::vector<html_element**> resume;
    html_element** link = &list;
    for (;;) {
        html_element* e = *link;
        if (!e) {
            if (resume.empty()) return;
            link = resume.back();
            resume.pop_back();
            continue;
        }
        html_elt_tag* tag = as_tag(e);
        if (tag && is_structure_def(tag->def)) {
            // The children take the tag's place and link does not move, so the first of them is
            // examined next. Both pointers are cleared before the release so that the tag no
            // longer holds the nodes that stay.
            html_element* kids = tag->children;
            tag->children = nullptr;
            html_element* after = e->next;
            e->next = nullptr;
            if (kids) {
                last_of(kids)->next = after;
                *link = kids;
            } else {
                *link = after;
            }
            e->release();
            continue;
        }
        if (tag && tag->children) {
            // The saved address lies in an element that is kept, so it remains valid while the
            // children are rewritten.
            resume.push_back(&e->next);
            link = &tag->children;
            continue;
        }
        link = &e->next;
    }
}

static html_elt_tag* new_structure_tag(int index) {
    html_elt_tag* tag = rc_new<html_elt_tag>();
    tag->def = row(index);
    tag->flags = ELT_LINE_BREAK | ELT_END_LINE_BREAK;
    return tag;
}

static void append_chain(html_element*& list, html_element* chain) noexcept {
    if (!chain) return;
    if (!list)
        list = chain;
    else
        last_of(list)->next = chain;
}

bool normalize_document(html_element*& list) {
    html_element** link = &list;
    while (*link && (classify_element(*link) & 0x1)) link = &(*link)->next;
    // Nothing has been changed up to here, so a false result leaves the list as it was.
    if (classify_element(*link) != 0x10) return false;
    html_elt_tag* html = static_cast<html_elt_tag*>(*link);

    // Whatever follows HTML belongs inside it; comments and declarations before it stay.
    html_element* rest = html->next;
    html->next = nullptr;
    append_chain(html->children, rest);

    html_element** hl = &html->children;
    while (*hl && (classify_element(*hl) & 0x1)) hl = &(*hl)->next;
    html_elt_tag* head;
    if (classify_element(*hl) == 0x20) {
        head = static_cast<html_elt_tag*>(*hl);
    } else {
        head = new_structure_tag(HTML_DEF_HEAD);
        html_element** run_end = &html->children;
        while (*run_end && (classify_element(*run_end) & 0x61)) run_end = &(*run_end)->next;
        html_element* after = *run_end;
        *run_end = nullptr;
        head->children = html->children;
        head->next = after;
        html->children = head;
    }
    dissolve_structure_tags(head->children);

    // Comments and declarations between HEAD and BODY stay where they stand; the
    // BODY after them is the document's own, with its attributes.
    html_element* after_head = head->next;
    while (after_head && (classify_element(after_head) & 0x1)) after_head = after_head->next;
    html_elt_tag* body;
    if (classify_element(after_head) == 0x100) {
        body = static_cast<html_elt_tag*>(after_head);
    } else {
        body = new_structure_tag(HTML_DEF_BODY);
        // All that followed HEAD, comments included, is hung behind the new BODY, so that the
        // steps below move it inside.
        body->next = head->next;
        head->next = body;
    }
    rest = body->next;
    body->next = nullptr;
    append_chain(body->children, rest);
    // A further BODY found inside gives up its children to this one, and its own attributes go
    // with it.
    dissolve_structure_tags(body->children);
    return true;
}

bool html_document::parse(const char* data, std::size_t size) {
    clear();
    try {
        {
            // The parser lives in its own block so that it and its remaining tokens are gone
            // before the tree is reshaped.
            html_parser parser;
            parser.parse(data, size, elements);
            directive_comments = parser.directive_comments();
        }
        // An expired clock may have cut the input short, so such a tree is discarded even if it
        // has the right shape.
        if (!run_clock_expired() && normalize_document(elements)) {
            for (html_element* e = elements; e; e = e->next) {
                html_elt_tag* html = as_tag(e);
                if (!html || html->def != row(HTML_DEF_HTML)) continue;
                for (html_element* c = html->children; c; c = c->next) {
                    html_elt_tag* t = as_tag(c);
                    if (!t) continue;
                    if (!head && t->def == row(HTML_DEF_HEAD)) head = t;
                    if (!body && t->def == row(HTML_DEF_BODY)) body = t;
                }
                break;
            }
            if (head && body) return true;
        }
    } catch (const held_bytes_exceeded&) {
        // Past the run's memory budget: the run fails for that, not for the markup.
        clear();
        throw;
    } catch (...) {
    }
    clear();
    return false;
}

bool html_document::parse(std::istream& in) {
    std::string data;
    // The copy counts against the run's memory budget while it is parsed.
    held_bytes_charge charge;
    // Charges just the capacity not charged yet, so it can be called after every growth.
    const auto count_copy = [&] {
        if (static_cast<std::int64_t>(data.capacity()) > charge.bytes())
            charge.add(data.capacity() - static_cast<std::size_t>(charge.bytes()));
    };
    try {
        // A stream that can tell how much is left (a file's, a string's) is
        // read in one piece, without the copies of a growing text.
        std::streambuf* sb = in.rdbuf();
        const auto at = sb ? sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in) : std::streampos(-1);
        const auto end = at != std::streampos(-1) ? sb->pubseekoff(0, std::ios_base::end, std::ios_base::in) : at;
        // Finding the end moved the read position, so it must be put back; if that fails, the loop
        // below reads whatever the stream still gives.
        if (end != std::streampos(-1) && sb->pubseekpos(at, std::ios_base::in) == at && end > at) {
            const auto left = static_cast<std::size_t>(end - at);
            // Charged before the string grows, with one byte more for its terminating null.
            charge.add(left + 1);
            data.resize(left);
            count_copy();
            in.read(data.data(), static_cast<std::streamsize>(left));
            // The stream may deliver fewer characters than the positions promised; the unfilled
            // tail is cut off.
            data.resize(static_cast<std::size_t>(in.gcount()));
        }
        char buf[65536];
        // The last short read fails but still delivers characters, hence the test of gcount. After
        // a read in one piece this also picks up anything that is left.
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            data.append(buf, static_cast<std::size_t>(in.gcount()));
            count_copy();
        }
    } catch (const held_bytes_exceeded&) {
        clear();
        throw;
    } catch (...) {
        clear();
        return false;
    }
    return parse(data.data(), data.size());
}
