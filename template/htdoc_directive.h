// Directive comments read into lists of named, compiled expressions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/anyval.h"
#include "core/rc.h"
#include "html/html_object.h"
#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "template/htdoc_directive_text.h"

// Flags of a read, applied to every value it reads.
enum : int {
    directive_keep_text = 0,  // the value's text becomes the function's text
    directive_no_text = 2,    // compiled only
};

// One function per assignment, in source order.
using directive_property_list = std::vector<rc_ptr<evl_user_function>>;
// The wizard parameters' functions: name and value text of each "{$NAME}".
using directive_parameter_list = std::vector<rc_ptr<evl_user_function>>;

// Reads the assignments of one prepared directive text into functions.
class directive_reader {
public:
    // A new text: the compiler is reset; the text must outlive the reading.
    void set_text(std::string_view text);
    int read_kind() { return text_.read_kind(); }
    void skip_blanks() { text_.skip_blanks(); }
    bool at_end() const { return text_.at_end(); }

    // Reads the value at the position and compiles it into f (its text kept when
    // flags say so); a text that does not compile leaves f without body and
    // answers false.
    bool take_value(evl_user_function* f, int flags);
    // name = value, into f (emptied first). False when a part is missing; true
    // also when the value did not compile.
    bool read_assignment(evl_user_function* f, int flags);
    // NAME = name VALUE = value, into f.
    bool read_name_value(evl_user_function* f, int flags);

private:
    evl_compiler compiler_;
    directive_text_reader text_;
};

// The comment's text as the reader gets it: entities decoded, then the
// parameters' placeholders replaced when a list is given.
void prepare_directive_text(const char* comment, const directive_parameter_list* params, std::string& out);

// The first comment of list that is a directive of the kind: its assignments into
// out, the comment removed from the list. False when none is found or an
// assignment is malformed (what was read before it stays in out).
// A caller that reads many directives may lend its own reader (and compiler).
bool read_directive(int kind, html_element*& list, directive_property_list& out, int flags,
                    const directive_parameter_list* params, directive_reader* reader = nullptr);
// Every comment of the kind: one NAME = name VALUE = value form each, the comments removed.
void read_named_directives(int kind, html_element*& list, directive_property_list& out, int flags,
                           const directive_parameter_list* params);

// Index of the first property named exactly so whose body is a literal, with
// its value; -1 otherwise.
int directive_property_value(const directive_property_list& list, std::string_view name, anyval& out);
// The same for text literals only, the text copied out; -1 and an empty text otherwise.
int directive_property(const directive_property_list& list, std::string_view name, std::string& out);
