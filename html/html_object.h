// The HTML object model: shared element objects under a document, each start tag
// bound to a row of the fixed element table or to a dynamic definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "core/rc.h"

class html_obj_printer;
class html_print_stack;

// Element flags (html_object::flags of elements), set by the parser, read by the writer.
enum : std::int32_t {
    ELT_LINE_BREAK = 0x1,      // a line break followed the element (a tag: its start tag)
    ELT_END_LINE_BREAK = 0x2,  // a line break followed the tag's end tag
    ELT_END_TAG = 0x8,         // the end tag stood in the source (not implied)
    // Comments only, for what reads them: text other than dashes was dropped
    // between the "--" that ended the text and the ">"; the input ended
    // before the comment did.
    ELT_COMMENT_CUT = 0x10,
    ELT_COMMENT_UNENDED = 0x20,
};

// Definition flags (html_elt_def::flags). Categories are the bits 0x10 to 0x400.
enum : std::int32_t {
    DEF_EMPTY = 0x1,
    DEF_RAW = 0x8,
    DEF_INLINE = 0x10,
    DEF_BLOCK = 0x20,
    DEF_HEAD = 0x40,
    DEF_COL = 0x100,
    DEF_ROW = 0x200,
    DEF_CELL = 0x400,
    DEF_DYNAMIC = 0x10000,
};

// What an element object is, so that walks need no dynamic_cast. Subclasses of a
// kind (the template's dynamic elements) keep the kind of their base.
enum class html_kind : std::uint8_t { none, attr, tag, etag, text, sgml, comment };

class html_object : public rc_object {
public:
    ~html_object() override = default;
    // A page's objects count against the memory budget of the run that makes
    // them, as its values do: a template cannot build past it.
    static constexpr bool rc_held_counted = true;
    static void* operator new(std::size_t size) { return static_malloc_allocator::alloc_held(size); }
    static void operator delete(void* p, std::size_t size) noexcept { static_malloc_allocator::free_held(p, size); }
    // Releases what the object holds and leaves it empty.
    virtual void clear();
    virtual void print(html_obj_printer& printer);
    // For elements that print around content of their own: pushes the work on
    // the stack instead of printing at once, so nesting costs no call depth.
    // False: the object is printed by print().
    virtual bool push_print(html_obj_printer&, html_print_stack&) { return false; }

    std::int32_t flags = 0;
};

class html_element : public html_object {
public:
    // Next sibling in the list that holds the element.
    html_element* next = nullptr;

    html_kind kind() const noexcept { return kind_; }
    void print(html_obj_printer& printer) override;

protected:
    explicit html_element(html_kind k) noexcept : kind_(k) {}

private:
    html_kind kind_;
};

class html_attr : public html_element {
public:
    html_attr() noexcept : html_element(html_kind::attr) {}
    ~html_attr() override;
    void clear() override;
    void print(html_obj_printer& printer) override;

    char* name = nullptr;   // upper case when read by the parser
    char* value = nullptr;  // null: written without a value
};

struct html_elt_def {
    const char* name;    // upper case
    std::int32_t flags;  // DEF_ bits
    std::int32_t mask;   // allowed content; 0 = any
};

class html_elt_def_dynamic : public html_object, public html_elt_def {
public:
    html_elt_def_dynamic() noexcept : html_elt_def{nullptr, DEF_DYNAMIC, 0} {}
    ~html_elt_def_dynamic() override;
    void clear() override;  // frees the name
    void print(html_obj_printer& printer) override;
};

class html_elt_tag : public html_element {
public:
    html_elt_tag() noexcept : html_element(html_kind::tag) {}
    ~html_elt_tag() override;
    void clear() override;
    void print(html_obj_printer& printer) override;
    virtual void print_start_tag(html_obj_printer& printer, const char* name, html_element* attrs,
                                 html_element* extras);
    virtual void print_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras);
    virtual void print_end_tag(html_obj_printer& printer);

    const html_elt_def* def = nullptr;  // counted when dynamic
    html_element* attributes = nullptr;  // list of html_attr (owned)
    html_element* children = nullptr;    // element list (owned)

private:
    void release_own() noexcept;
};

class html_elt_etag : public html_element {
public:
    html_elt_etag() noexcept : html_element(html_kind::etag) {}
    ~html_elt_etag() override;
    void clear() override;
    void print(html_obj_printer& printer) override;

    const html_elt_def* def = nullptr;  // counted when dynamic
};

class html_elt_text : public html_element {
public:
    html_elt_text() noexcept : html_element(html_kind::text) {}
    ~html_elt_text() override;
    void clear() override;
    void print(html_obj_printer& printer) override;

    char* text = nullptr;

protected:
    explicit html_elt_text(html_kind k) noexcept : html_element(k) {}
};

// A declaration without its angle brackets ("!DOCTYPE ...", "?xml ...").
class html_elt_sgml : public html_elt_text {
public:
    html_elt_sgml() noexcept : html_elt_text(html_kind::sgml) {}
    void print(html_obj_printer& printer) override;
};

// A comment body without "<!--" and the closing dashes.
class html_elt_comment : public html_elt_text {
public:
    html_elt_comment() noexcept : html_elt_text(html_kind::comment) {}
    void print(html_obj_printer& printer) override;

    // The source line the comment starts on, counted from 1, for a comment
    // whose text begins with "$QV " (a template directive); 0 for others.
    std::int32_t line = 0;
};

class html_document : public rc_object {
public:
    html_document() noexcept = default;
    ~html_document() override;

    // Parses what the stream delivers; false leaves the document empty.
    bool parse(std::istream& in);
    bool parse(const char* data, std::size_t size);
    void print(std::ostream& out, int print_flags);
    void clear();

    html_element* elements = nullptr;  // top-level list (owned)
    html_elt_tag* head = nullptr;      // borrowed from the tree
    html_elt_tag* body = nullptr;      // borrowed from the tree
    // Comments of the parse whose text begins with "$QV ".
    std::int32_t directive_comments = 0;
};

// Kind tests and casts.
inline html_elt_tag* as_tag(html_element* e) noexcept {
    return e && e->kind() == html_kind::tag ? static_cast<html_elt_tag*>(e) : nullptr;
}
inline html_attr* as_attr(html_element* e) noexcept {
    return e && e->kind() == html_kind::attr ? static_cast<html_attr*>(e) : nullptr;
}
inline html_elt_text* as_text_like(html_element* e) noexcept {
    if (!e) return nullptr;
    html_kind k = e->kind();
    return k == html_kind::text || k == html_kind::sgml || k == html_kind::comment ? static_cast<html_elt_text*>(e)
                                                                                    : nullptr;
}

// The element table: 93 rows sorted by name in byte order.
constexpr int html_element_count = 93;
extern const html_elt_def html_element_table[html_element_count];

// Row indices that the engine refers to by identity.
enum : int {
    HTML_DEF_BODY = 12,
    HTML_DEF_DD = 21,
    HTML_DEF_DT = 27,
    HTML_DEF_HEAD = 40,
    HTML_DEF_HTML = 42,
    HTML_DEF_LI = 52,
    HTML_DEF_META = 57,
    HTML_DEF_OBJECT = 60,
    HTML_DEF_P = 64,
    HTML_DEF_TABLE = 79,
    HTML_DEF_TD = 81,
    HTML_DEF_TH = 84,
    HTML_DEF_TITLE = 86,
    HTML_DEF_TR = 87,
};

// Binary search of the table (exact, byte-wise); -1 when the name is not there.
int find_element_def_index(const char* name) noexcept;
const html_elt_def* find_element_def(const char* name) noexcept;
const html_elt_def* element_def_at(int index) noexcept;
inline bool is_dynamic_def(const html_elt_def* def) noexcept { return def && (def->flags & DEF_DYNAMIC); }
// Count a dynamic definition; static rows are never counted.
void add_element_def_ref(const html_elt_def* def) noexcept;
void release_element_def(const html_elt_def* def) noexcept;

// Heap copy of length bytes and a terminator (length -1: up to the terminator),
// counted against the run's memory budget as the objects are; free_string it.
char* dup_string(const char* text, int length);
char* dup_string(std::string_view text);
// Frees a copy of dup_string's (null does nothing).
void free_string(char* text) noexcept;

// Releases every member in order and empties the list. Nested lists are released
// without recursion, so no depth of nesting can exhaust the stack.
void release_element_list(html_element*& list) noexcept;
// Appends at the end of a list, taking over the caller's reference.
void append_element(html_element*& list, html_element* e) noexcept;

// From the cursor, the first attribute with exactly that name (byte compare); the
// cursor is left at it. Null at the end of the list.
html_attr* find_attribute(html_element*& cursor, const char* name) noexcept;
// The value, or null for a missing attribute or one without a value.
const char* get_attribute(html_element* list, const char* name) noexcept;
// Sets the first attribute of the name (appending one when there is none) and
// removes every later one of the same name. A null value: attribute without value.
void set_attribute(html_element*& list, const char* name, const char* value);
void set_attribute_int(html_element*& list, const char* name, int value);
