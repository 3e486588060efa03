/*
 * Keeps the HTML object tree: the table of known elements, string copies counted against the
 * memory budget, and lists chained through next. A list holds a reference to each member, and a
 * tag owns its attribute and child lists. Destructors and clear() pass these lists to
 * release_element_list, which queues nested ones on the current thread instead of recursing.
 * Names, values and texts are freed with free_string, so they must come from dup_string, or
 * t_held_bytes goes out of step.
 */
#include "html/html_object.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/numtext.h"

// Sorted by name in byte order; find_element_def_index relies on it.
const html_elt_def html_element_table[html_element_count] = {
    {"A", DEF_INLINE, DEF_INLINE},  // 0
    {"ABBR", DEF_INLINE, DEF_INLINE},  // 1
    {"ACRONYM", DEF_INLINE, DEF_INLINE},  // 2
    {"ADDRESS", DEF_BLOCK, DEF_INLINE},  // 3
    {"APPLET", DEF_INLINE, 0},  // 4
    {"AREA", DEF_EMPTY, 0},  // 5
    {"B", DEF_INLINE, DEF_INLINE},  // 6
    {"BASE", DEF_EMPTY | DEF_HEAD, 0},  // 7
    {"BASEFONT", DEF_EMPTY | DEF_INLINE, 0},  // 8
    {"BDO", DEF_INLINE, DEF_INLINE},  // 9
    {"BIG", DEF_INLINE, DEF_INLINE},  // 10
    {"BLOCKQUOTE", DEF_BLOCK, 0},  // 11
    {"BODY", 0, 0},  // 12
    {"BR", DEF_EMPTY | DEF_INLINE, 0},  // 13
    {"BUTTON", DEF_INLINE, 0},  // 14
    {"CAPTION", 0, DEF_INLINE},  // 15
    {"CENTER", DEF_BLOCK, 0},  // 16
    {"CITE", DEF_INLINE, DEF_INLINE},  // 17
    {"CODE", DEF_INLINE, DEF_INLINE},  // 18
    {"COL", DEF_EMPTY | DEF_COL, 0},  // 19
    {"COLGROUP", 0, DEF_COL},  // 20
    {"DD", 0, DEF_INLINE | DEF_BLOCK},  // 21
    {"DEL", DEF_BLOCK, 0},  // 22
    {"DFN", DEF_INLINE, DEF_INLINE},  // 23
    {"DIR", DEF_BLOCK, 0},  // 24
    {"DIV", DEF_BLOCK, 0},  // 25
    {"DL", DEF_BLOCK, 0},  // 26
    {"DT", 0, DEF_INLINE},  // 27
    {"EM", DEF_INLINE, DEF_INLINE},  // 28
    {"FIELDSET", DEF_BLOCK, 0},  // 29
    {"FONT", DEF_INLINE, DEF_INLINE},  // 30
    {"FORM", DEF_BLOCK, 0},  // 31
    {"FRAME", DEF_EMPTY, 0},  // 32
    {"FRAMESET", 0, 0},  // 33
    {"H1", DEF_BLOCK, DEF_INLINE},  // 34
    {"H2", DEF_BLOCK, DEF_INLINE},  // 35
    {"H3", DEF_BLOCK, DEF_INLINE},  // 36
    {"H4", DEF_BLOCK, DEF_INLINE},  // 37
    {"H5", DEF_BLOCK, DEF_INLINE},  // 38
    {"H6", DEF_BLOCK, DEF_INLINE},  // 39
    {"HEAD", 0, 0},  // 40
    {"HR", DEF_EMPTY | DEF_BLOCK, 0},  // 41
    {"HTML", 0, 0},  // 42
    {"I", DEF_INLINE, DEF_INLINE},  // 43
    {"IFRAME", DEF_INLINE, 0},  // 44
    {"IMG", DEF_EMPTY | DEF_INLINE, 0},  // 45
    {"INPUT", DEF_EMPTY | DEF_INLINE, 0},  // 46
    {"INS", DEF_BLOCK, 0},  // 47
    {"ISINDEX", DEF_EMPTY | DEF_BLOCK | DEF_HEAD, 0},  // 48
    {"KBD", DEF_INLINE, DEF_INLINE},  // 49
    {"LABEL", DEF_INLINE, DEF_INLINE},  // 50
    {"LEGEND", 0, 0},  // 51
    {"LI", 0, DEF_INLINE | DEF_BLOCK},  // 52
    {"LINK", DEF_EMPTY | DEF_HEAD, 0},  // 53
    {"LISTING", DEF_RAW | DEF_BLOCK, 0},  // 54
    {"MAP", DEF_INLINE, 0},  // 55
    {"MENU", DEF_BLOCK, 0},  // 56
    {"META", DEF_EMPTY | DEF_HEAD, 0},  // 57
    {"NOFRAMES", DEF_BLOCK, 0},  // 58
    {"NOSCRIPT", DEF_BLOCK, 0},  // 59
    {"OBJECT", DEF_INLINE | DEF_HEAD, 0},  // 60
    {"OL", DEF_BLOCK, 0},  // 61
    {"OPTGROUP", 0, 0},  // 62
    {"OPTION", 0, 0},  // 63
    {"P", DEF_BLOCK, DEF_INLINE},  // 64
    {"PARAM", DEF_EMPTY, 0},  // 65
    {"PRE", DEF_BLOCK, DEF_INLINE},  // 66
    {"Q", DEF_INLINE, DEF_INLINE},  // 67
    {"S", DEF_INLINE, DEF_INLINE},  // 68
    {"SAMP", DEF_INLINE, DEF_INLINE},  // 69
    {"SCRIPT", DEF_RAW | DEF_INLINE | DEF_HEAD, 0},  // 70
    {"SELECT", DEF_INLINE, 0},  // 71
    {"SMALL", DEF_INLINE, DEF_INLINE},  // 72
    {"SPAN", DEF_INLINE, DEF_INLINE},  // 73
    {"STRIKE", DEF_INLINE, DEF_INLINE},  // 74
    {"STRONG", DEF_INLINE, DEF_INLINE},  // 75
    {"STYLE", DEF_RAW | DEF_HEAD, 0},  // 76
    {"SUB", DEF_INLINE, DEF_INLINE},  // 77
    {"SUP", DEF_INLINE, DEF_INLINE},  // 78
    {"TABLE", DEF_BLOCK, 0},  // 79
    {"TBODY", 0, 0},  // 80
    {"TD", DEF_CELL, DEF_INLINE | DEF_BLOCK},  // 81
    {"TEXTAREA", DEF_INLINE, 0},  // 82
    {"TFOOT", 0, DEF_ROW},  // 83
    {"TH", DEF_CELL, DEF_INLINE | DEF_BLOCK},  // 84
    {"THEAD", 0, DEF_ROW},  // 85
    {"TITLE", DEF_HEAD, 0},  // 86
    {"TR", DEF_ROW, DEF_CELL},  // 87
    {"TT", DEF_INLINE, DEF_INLINE},  // 88
    {"U", DEF_INLINE, DEF_INLINE},  // 89
    {"UL", DEF_BLOCK, 0},  // 90
    {"VAR", DEF_INLINE, DEF_INLINE},  // 91
    {"XMP", DEF_RAW | DEF_BLOCK, 0},  // 92
};

int find_element_def_index(const char* name) noexcept {
    if (!name) return -1;
    // The search covers low up to but not including high. "BR" tries rows 46, 23, 11, 17 and 14
    // and is found at 13. A lower-case name is not found.
    int low = 0, high = html_element_count;
    while (low < high) {
        int mid = (low + high) / 2;
        // strcmp compares as unsigned char, which is the order of the table.
        int c = std::strcmp(name, html_element_table[mid].name);
        if (c == 0) return mid;
        if (c < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return -1;
}

const html_elt_def* find_element_def(const char* name) noexcept {
    int i = find_element_def_index(name);
    return i < 0 ? nullptr : &html_element_table[i];
}

const html_elt_def* element_def_at(int index) noexcept {
    return index >= 0 && index < html_element_count ? &html_element_table[index] : nullptr;
}

// Valid only for a def that is the base part of an html_elt_def_dynamic, so callers test
// is_dynamic_def first. The cast also moves the pointer, as html_elt_def is the second base; a
// reinterpret_cast would give a wrong address.
static html_elt_def_dynamic* dynamic_def_of(const html_elt_def* def) noexcept {
    return static_cast<html_elt_def_dynamic*>(const_cast<html_elt_def*>(def));
}

// A tag or end tag that stores a dynamic definition must hold a reference to it, because its
// destructor and clear() release one.
void add_element_def_ref(const html_elt_def* def) noexcept {
    if (is_dynamic_def(def)) dynamic_def_of(def)->add_ref();
}

void release_element_def(const html_elt_def* def) noexcept {
    if (is_dynamic_def(def)) dynamic_def_of(def)->release();
}

namespace {
// What a copy of n bytes counts: its block, terminator included.
std::size_t string_block(std::size_t n) noexcept { return n + 1; }
}  // namespace

char* dup_string(const char* text, int length) {
    // Null text gives an allocated empty string, not null, whatever the length says.
    if (!text) return dup_string(std::string_view());
    return dup_string(std::string_view(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length)));
}

char* dup_string(std::string_view text) {
    // The test of alloc_held: a text's length is far below the count's range.
    const auto bytes = static_cast<std::int64_t>(string_block(text.size()));
    if (t_held_bytes + bytes > t_held_ceiling) [[unlikely]]
        held_bytes_over_ceiling();
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (!p) throw std::bad_alloc();
    // Counted only once malloc has succeeded, so a bad_alloc leaves the count as it was. "abc"
    // counts 4 bytes.
    t_held_bytes += bytes;
    // An empty view may have a null data(), which memcpy must not be given.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

void free_string(char* text) noexcept {
    if (!text) return;
    // A copy is never shortened in place, so its length is the one counted
    // (one with a NUL inside gives back less, which only errs towards the budget).
    t_held_bytes -= static_cast<std::int64_t>(string_block(std::strlen(text)));
    std::free(text);
}

namespace {
// Lists waiting to be released, chained through their members' next links. A
// member whose last reference goes hands its own lists here instead of releasing
// them itself, so releasing a tree takes constant stack whatever its depth.
thread_local html_element* t_pending = nullptr;
// True while a call on this thread is emptying t_pending; it tells a nested call to queue its list
// and return.
thread_local bool t_draining = false;
}  // namespace

// The owner's pointer is nulled first, so code run during the release no longer finds the list
// there. For a tag with two texts, the outer call releases the tag, the tag's destructor calls in
// again and queues the texts, and the outer loop then releases them.
void release_element_list(html_element*& list) noexcept {
    html_element* first = list;
    list = nullptr;
    if (!first) return;
    if (t_draining) {
        // The nested list goes in front of what is waiting, so a tag's children are released
        // before the siblings that follow the tag. Its last member has to be found to join the two
        // chains.
        html_element* last = first;
        while (last->next) last = last->next;
        last->next = t_pending;
        t_pending = first;
        return;
    }
    t_draining = true;
    t_pending = first;
    while (html_element* e = t_pending) {
        // The link is read before release(), which may free e. It is also cut, so a member that
        // someone else still holds does not point into the released list.
        t_pending = e->next;
        e->next = nullptr;
        e->release();
    }
    t_draining = false;
}

// Walks the whole list on each call. The next link of e is not reset, so a chain passed in is
// appended whole, and a stale link would come along with it.
void append_element(html_element*& list, html_element* e) noexcept {
    html_element** link = &list;
    while (*link) link = &(*link)->next;
    *link = e;
}

// For elements next is left alone, so a cleared element keeps its place in its list.
void html_object::clear() { flags = 0; }

// The base writes nothing; the kinds below write themselves (html_printer.cpp).
void html_object::print(html_obj_printer&) {}
void html_element::print(html_obj_printer&) {}

html_attr::~html_attr() {
    free_string(name);
    free_string(value);
}

void html_attr::clear() {
    free_string(name);
    free_string(value);
    // Nulled because the destructor frees both again later, and free_string ignores null.
    name = value = nullptr;
    html_element::clear();
}

// name is const for the sake of the table rows, which point to literals. Here it has to be a
// dup_string copy, hence the cast.
html_elt_def_dynamic::~html_elt_def_dynamic() { free_string(const_cast<char*>(name)); }

void html_elt_def_dynamic::clear() {
    free_string(const_cast<char*>(name));
    name = nullptr;
    // This resets html_object::flags only. The separate html_elt_def::flags keeps DEF_DYNAMIC, so
    // release_element_def still recognises the object and drops its reference.
    html_object::clear();
}

void html_elt_def_dynamic::print(html_obj_printer&) {}

// Shared by the destructor and clear(). Both lists and def are null afterwards, so a second run
// finds nothing to release.
void html_elt_tag::release_own() noexcept {
    release_element_list(attributes);
    release_element_list(children);
    release_element_def(def);
    def = nullptr;
}

html_elt_tag::~html_elt_tag() { release_own(); }

void html_elt_tag::clear() {
    release_own();
    html_element::clear();
}

html_elt_etag::~html_elt_etag() { release_element_def(def); }

void html_elt_etag::clear() {
    release_element_def(def);
    def = nullptr;
    html_element::clear();
}

html_elt_text::~html_elt_text() { free_string(text); }

void html_elt_text::clear() {
    free_string(text);
    text = nullptr;
    html_element::clear();
}

html_document::~html_document() { release_element_list(elements); }

void html_document::clear() {
    release_element_list(elements);
    // Both point into the tree just released and hold no reference of their own, so they are reset
    // without a release.
    head = body = nullptr;
    directive_comments = 0;
}

// To go on to a further attribute of the same name, move the cursor to the next of the one found;
// with the cursor unchanged the same attribute comes back. name must not be null, as strcmp reads
// it.
html_attr* find_attribute(html_element*& cursor, const char* name) noexcept {
    for (; cursor; cursor = cursor->next) {
        html_attr* a = as_attr(cursor);
        if (a && a->name && std::strcmp(a->name, name) == 0) return a;
    }
    return nullptr;
}

const char* get_attribute(html_element* list, const char* name) noexcept {
    // list is this function's own copy of the pointer, so moving it does not change the caller's
    // list.
    html_attr* a = find_attribute(list, name);
    return a ? a->value : nullptr;
}

void set_attribute(html_element*& list, const char* name, const char* value) {
    // The search moves its cursor. Passing list itself would lose the members ahead of the match.
    html_element* cursor = list;
    html_attr* first = find_attribute(cursor, name);
    if (first) {
        // Copied before the old value is freed, so a throw leaves the attribute unchanged, and
        // value may point into the old text, as a result of get_attribute does.
        char* copy = value ? dup_string(value, -1) : nullptr;
        free_string(first->value);
        first->value = copy;
    } else {
        html_attr* a = rc_new<html_attr>();
        try {
            a->name = dup_string(name, -1);
            if (value) a->value = dup_string(value, -1);
        } catch (...) {
            a->release();
            throw;
        }
        // Appended only when complete. With no attribute of this name found, there are no later
        // ones to remove either.
        append_element(list, a);
        return;
    }
    // Later attributes of the same name go.
    html_element** link = &first->next;
    // link moves on only past a member that stays, so neighbouring duplicates all go. Setting X to
    // 9 in X=1, X=2, Y=3, X=4 leaves X=9, Y=3.
    while (*link) {
        html_attr* a = as_attr(*link);
        if (a && a->name && std::strcmp(a->name, name) == 0) {
            *link = a->next;
            // The list already runs past this member. Its own link is cut so that another holder
            // of it cannot walk back into the list.
            a->next = nullptr;
            a->release();
        } else {
            link = &(*link)->next;
        }
    }
}

void set_attribute_int(html_element*& list, const char* name, int value) {
    std::string text;
    format_int(value, text);
    // set_attribute makes its own copy, so text may end with this call.
    set_attribute(list, name, text.c_str());
}
