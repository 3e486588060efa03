// Directive comments read into lists of named, compiled expressions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/anyval.h"
#include "core/rc.h"
#include "html/html_object.h"
#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "template/htdoc_directive_text.h"
#include "template/htdoc_messages.h"

// Flags of a read, applied to every value it reads.
enum : int {
    directive_keep_text = 0,  // the value's text becomes the function's text
    directive_no_text = 2,    // compiled only
};

// One function per assignment, in source order.
using directive_property_list = std::vector<rc_ptr<evl_user_function>>;

// The wizard parameters' functions: name and value text of each "{$NAME}",
// in order, with an index of the names so that a text with many
// placeholders costs one look-up each, however many parameters there are.
class directive_parameter_list {
public:
    using value_type = rc_ptr<evl_user_function>;
    // f is named before it is added, and keeps its name while listed.
    void push_back(value_type f);
    void reserve(std::size_t n) { functions_.reserve(n); }
    bool empty() const noexcept { return functions_.empty(); }
    std::size_t size() const noexcept { return functions_.size(); }
    auto begin() const noexcept { return functions_.begin(); }
    auto end() const noexcept { return functions_.end(); }
    // The text of the first parameter of the name, or null.
    const std::string* find(std::string_view name) const;

private:
    std::vector<value_type> functions_;
    std::unordered_map<std::string_view, const std::string*> index_;
};

// Reads the assignments of one prepared directive text into functions.
class directive_reader {
public:
    // A new text: the compiler is reset; the text must outlive the reading.
    void set_text(std::string_view text);
    int read_kind() { return text_.read_kind(); }
    void skip_blanks() { text_.skip_blanks(); }
    bool at_end() const { return text_.at_end(); }
    std::string_view rest() const { return text_.rest(); }
    std::size_t position() const noexcept { return text_.position(); }
    std::string_view rest_from(std::size_t at) const { return text_.rest_from(at); }

    // Reads the value at the position and compiles it into f (its text kept when
    // flags say so); a text that does not compile leaves f without body and
    // answers false.
    bool take_value(evl_user_function* f, int flags);
    // name = value, into f (emptied first). False when a part is missing; true
    // also when the value did not compile.
    bool read_assignment(evl_user_function* f, int flags);
    // NAME = name VALUE = value, into f.
    bool read_name_value(evl_user_function* f, int flags);

    // The texts of the directives read count against the run's memory budget
    // while the reader lives (what was compiled from them came from them):
    // a reader's prepared text is kept counted once it is read.
    void keep_counted(held_bytes_charge& text) { kept_.add_from(text); }
    // Gives the count back, when what was read from the texts goes.
    void drop_counted() noexcept { kept_.drop(); }

    // Where the reader says what it could not read (none: nowhere).
    void set_messages(htdoc_messages* messages) noexcept { messages_ = messages; }
    htdoc_messages* messages() const noexcept { return messages_; }
    // The directive comment whose prepared text is being read, of that kind:
    // its line goes to the functions read and to the messages, and a comment
    // that its parser saw end early is said.
    void begin_comment(const html_elt_comment* comment, int kind) {
        line_ = comment ? comment->line : 0;
        kind_ = kind;
        quiet_ = comment && (comment->flags & (ELT_COMMENT_CUT | ELT_COMMENT_UNENDED));
        // Most comments ended well: nothing to say.
        if (quiet_ && messages_) report_comment_end(comment, kind);
    }
    std::int32_t line() const noexcept { return line_; }
    // A message about the comment being read: "line N: " and the text.
    void report(std::string_view text);
    // The comments read (removed from their lists) since the count was reset.
    std::int64_t comments_read() const noexcept { return comments_read_; }
    void count_read() noexcept { ++comments_read_; }
    void reset_read_count() noexcept { comments_read_ = 0; }

private:
    // Says how the comment being read ended early.
    void report_comment_end(const html_elt_comment* comment, int kind);
    // Why the value text did not compile; after is what follows the value.
    void report_compile_error(const evl_user_function* f, std::string_view value, std::string_view after, bool block);

    evl_compiler compiler_;
    directive_text_reader text_;
    held_bytes_charge kept_;
    htdoc_messages* messages_ = nullptr;
    std::int32_t line_ = 0;
    int kind_ = -1;
    // The values of the comment being read are said no more not to compile.
    bool quiet_ = false;
    std::int64_t comments_read_ = 0;
};

// A text as a message shows it: cut after a few dozen bytes.
std::string directive_excerpt(std::string_view text);

// The comment's text as the reader gets it: entities decoded, then the
// parameters' placeholders replaced when a list is given. What out holds is
// counted in charge, which throws (held_bytes_exceeded) before a text past
// the run's memory budget is made.
void prepare_directive_text(const char* comment, const directive_parameter_list* params, std::string& out,
                            held_bytes_charge& charge);

// The first comment of list that is a directive of the kind: its assignments into
// out, the comment removed from the list. False when none is found or an
// assignment is malformed (what was read before it stays in out).
// A caller that reads many directives may lend its own reader (and compiler).
// Each comment passed is a step of the run: past its time limit, none is found.
bool read_directive(int kind, html_element*& list, directive_property_list& out, int flags,
                    const directive_parameter_list* params, directive_reader* reader = nullptr);
// The same from *cursor on, a link of a list; the cursor is left where the
// comment stood, so that reading every directive of a kind in turn passes
// the list once.
bool read_next_directive(int kind, html_element**& cursor, directive_property_list& out, int flags,
                         const directive_parameter_list* params, directive_reader* reader = nullptr);
// Every comment of the kind: one NAME = name VALUE = value form each, the comments removed.
void read_named_directives(int kind, html_element*& list, directive_property_list& out, int flags,
                           const directive_parameter_list* params, directive_reader* reader = nullptr);

// Index of the first property named exactly so whose body is a literal, with
// its value; -1 otherwise.
int directive_property_value(const directive_property_list& list, std::string_view name, anyval& out);
// The same for text literals only, the text copied out; -1 and an empty text otherwise.
int directive_property(const directive_property_list& list, std::string_view name, std::string& out);
