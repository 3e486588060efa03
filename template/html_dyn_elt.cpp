/*
 * Turns template elements into dynamic ones and prints them as often as their properties ask. A
 * walk over the tree swaps elements for objects of a matching class, whose init looks up
 * properties and ties cells to their row. Printing runs on an explicit stack: push_print either
 * prints a copy directly or pushes a step, and the step calls push_once for each copy. A table row
 * must first ask its cells for row_count, which sets their cols and rowspan, and then set
 * current_row, because the cells decide from these whether and with which index they print.
 */
#include "template/html_dyn_elt.h"

#include <charconv>
#include <cstring>
#include <new>
#include <ostream>
#include <streambuf>
#include <typeinfo>
#include <string>

#include "core/ascii.h"
#include "core/run_clock.h"
#include "html/css.h"
#include "template/htdoc_processor.h"

namespace {
// Plain lack of memory gives null, which make_dynamic_element turns into false so that the old
// element stays in the tree. The budget handler has to stand first: behind the bad_alloc handler
// it would not be reached if its type derives from that one.
template <class T>
html_dyn_elt* make_element() {
    try {
        return rc_new<T>();
    } catch (const held_bytes_exceeded&) {
        throw;  // the run is past its memory budget and fails
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The temporary attributes of one start tag, linked in the order given.
class attr_chain {
public:
    // Cut off first, so that leaving by an exception never frees the tail.
    ~attr_chain() {
        unlink();
        release_element_list(first_);
    }
    // In front of the chain.
    void push_front(std::string_view name, std::string_view value) {
        html_attr* a = rc_new<html_attr>();
        a->next = first_;
        // Linked before the strings are copied, so the chain's destructor frees the attribute if a
        // copy throws.
        first_ = a;
        a->name = dup_string(name);
        a->value = dup_string(value);
    }
    // The chain ends in tail (not owned); cut off again before the chain goes.
    html_element* link_before(html_element* tail) {
        // An empty chain hands back the tail itself and joins nothing, so unlink has nothing to
        // cut later.
        if (!first_) return tail;
        html_element* last = first_;
        while (last->next) last = last->next;
        last->next = tail;
        joined_ = last;
        return first_;
    }
    void unlink() {
        if (joined_) joined_->next = nullptr;
        joined_ = nullptr;
    }

private:
    html_element* first_ = nullptr;
    html_element* joined_ = nullptr;
};
}  // namespace

// Searched from the top by make_dynamic_element. The row with the null definition must stay last:
// the search stops there without comparing it, and its factory serves each element not listed
// above.
const dynamic_element_row dynamic_element_table[7] = {
    {&html_element_table[HTML_DEF_LI], make_element<html_dyn_elt_li>},
    {&html_element_table[HTML_DEF_DT], make_element<html_dyn_elt_li>},
    {&html_element_table[HTML_DEF_TR], make_element<html_dyn_elt_tr>},
    {&html_element_table[HTML_DEF_TD], make_element<html_dyn_elt_td>},
    {&html_element_table[HTML_DEF_TH], make_element<html_dyn_elt_td>},
    {&html_element_table[HTML_DEF_OBJECT], make_element<html_dyn_elt_ocx>},
    {nullptr, make_element<html_dyn_elt_generic>},
};

// ---- making ----

bool make_dynamic_element(htdoc_processor* p, html_element**& cursor, html_elt_tag* parent,
                          const directive_parameter_list* params) {
    html_elt_tag* old = as_tag(*cursor);
    if (!old) return false;
    const dynamic_element_row* row = dynamic_element_table;
    const dynamic_element_row* last = dynamic_element_table + std::size(dynamic_element_table) - 1;
    while (row != last && row->def != old->def) ++row;
    bool found = row != last;

    directive_property_list props;
    bool read = read_directive(directive_elt, old->children, props, directive_no_text, params, &p->element_reader());
    // A listed element, such as a TR, becomes dynamic even without a directive, because its class
    // is needed for the row and cell logic. Any other element needs the directive to become a
    // generic one.
    if (!read && !found) return false;

    html_dyn_elt* fresh = row->factory();
    if (!fresh) return false;
    fresh->flags = old->flags;
    fresh->def = old->def;
    fresh->attributes = old->attributes;
    fresh->children = old->children;
    // The old element gives up its lists here, or its release below would free what the new
    // element now holds.
    old->def = nullptr;
    old->attributes = nullptr;
    old->children = nullptr;
    fresh->properties = std::move(props);
    // Printing and attribute lookup trust the prefix bits, so they are set as soon as the
    // properties are in place.
    fresh->note_properties();
    for (auto& f : fresh->properties) p->bind_function(f.get());

    fresh->next = old->next;
    old->next = nullptr;
    *cursor = fresh;
    old->release();
    cursor = &fresh->next;
    p->dynamic_elements.push_back(rc_ptr<html_dyn_elt>::share(fresh));
    // Runs after the linking because the init of a DT may cut the DDs behind it out of next. The
    // cursor is the address of that same field, so the walk goes on after the removed run.
    fresh->init(p, parent, params);
    return true;
}

// Each frame holds the link to the next element to look at and the owner of that list, which init
// receives as the parent; a cell finds its row this way. When the run clock is spent the walk just
// stops, and what was not reached stays as it was.
void make_dynamic_elements(htdoc_processor* p, html_element*& list, html_elt_tag* parent,
                           const directive_parameter_list* params) {
    // Static elements are descended through a stack of our own, so deep static
    // markup costs no call depth.
    struct frame {
        html_element** link;
        html_elt_tag* parent;
    };
    std::vector<frame> stack{{&list, parent}};
    while (!stack.empty()) {
        // An element is a step of the run that reads the template.
        if (run_clock_spent()) [[unlikely]]
            return;
        html_element** link = stack.back().link;
        html_elt_tag* owner = stack.back().parent;
        html_element* e = *link;
        if (!e) {
            stack.pop_back();
            continue;
        }
        html_elt_tag* t = as_tag(e);
        if (!t) {
            stack.back().link = &e->next;
            continue;
        }
        // A successful make moves link on to the new element's next field. The old address, which
        // now leads to the new element, is kept to reach it.
        html_element** at = link;
        if (make_dynamic_element(p, link, owner, params)) {
            stack.back().link = link;
            // The new element's lists are walked next, first list first.
            auto* made = static_cast<html_dyn_elt*>(*at);
            html_element** lists[2];
            // Pushed in reverse, so that the first list ends up on top. A DT with children and a
            // tail gives two lists: the tail is pushed first, then the children, and the children
            // are walked first.
            for (int n = made->dynamic_lists(lists); n > 0; --n) stack.push_back({lists[n - 1], made});
            continue;
        }
        // The frame is moved on before the children are pushed, since afterwards the top of the
        // stack is another frame.
        stack.back().link = &t->next;
        if (t->children) stack.push_back({&t->children, t});
    }
}

// ---- printing steps ----

namespace {
// Copies of one element in a loop scope of a level.
class copies_step final : public html_print_step {
public:
    copies_step(html_dyn_elt* e, std::int32_t n, int level) : elt_(e), n_(n), scope_(e->processor, level) {}
    // Each call first finishes the copy before it and then starts the next. With n = 3, three
    // calls start copies at index 0, 1 and 2, each copy is followed by a line break, and the
    // fourth call returns false. A single copy gets no line break.
    bool resume(html_obj_printer& printer, html_print_stack& stack) override {
        if (begun_) {
            if (n_ != 1) write_line_break(printer);
            ++i_;
        }
        if (i_ >= n_) return false;
        scope_.set_index(i_);
        begun_ = true;
        elt_->push_once(printer, stack);
        return true;
    }

private:
    html_dyn_elt* elt_;
    std::int32_t n_, i_ = 0;
    bool begun_ = false;
    // Lives as long as the step, so content printed between two calls still sees the index of its
    // copy.
    htdoc_loop_scope scope_;
};

// The rows of a table row, as many as its tallest cell asks for.
class rows_step final : public html_print_step {
public:
    rows_step(html_dyn_elt_tr* e, std::int32_t n) : elt_(e), n_(n) {}
    bool resume(html_obj_printer& printer, html_print_stack& stack) override {
        if (begun_) {
            if (n_ != 1) write_line_break(printer);
            ++j_;
        }
        if (j_ >= n_) return false;
        // The cells read current_row when their own push_print runs, so it must be set before the
        // row's content is pushed.
        elt_->current_row = j_;
        begun_ = true;
        elt_->push_once(printer, stack);
        return true;
    }

private:
    html_dyn_elt_tr* elt_;
    std::int32_t n_, j_ = 0;
    bool begun_ = false;
};

// Steps of one size, kept for the thread's next use: every cell of every row
// prints through a step, and the heap would be asked for each of them.
template <std::size_t Size>
class step_free_list {
public:
    ~step_free_list() {
        while (head_) {
            link* l = head_;
            head_ = l->next;
            ::operator delete(l);
        }
    }
    void* take() {
        if (!head_) return ::operator new(Size);
        link* l = head_;
        head_ = l->next;
        return l;
    }
    // The link is written into the released block itself, which is why Size must have room for
    // one. Blocks return to the heap only when the list is destroyed, so it keeps as many as were
    // in use at once.
    void give(void* p) noexcept {
        link* l = static_cast<link*>(p);
        l->next = head_;
        head_ = l;
    }

private:
    struct link {
        link* next;
    };
    static_assert(Size >= sizeof(link));
    link* head_ = nullptr;
};

// A cell's columns in one row.
class cols_step final : public html_print_step {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    cols_step(html_dyn_elt_td* e, std::int32_t row_index)
        : elt_(e), row_scope_(e->processor, htdoc_level_row), col_scope_(e->processor, htdoc_level_col) {
        row_scope_.set_index(row_index);
    }
    // Relies on cols as row_count left it for this print. With cols of zero or less the first call
    // already ends the step, and the cell prints nothing in this row, not even its tags.
    bool resume(html_obj_printer& printer, html_print_stack& stack) override {
        if (begun_) {
            if (elt_->cols != 1) write_line_break(printer);
            ++i_;
        }
        if (i_ >= elt_->cols) {
            // Closed in the reverse order of opening, and here rather than whenever the step is
            // destroyed.
            col_scope_.close();
            row_scope_.close();
            return false;
        }
        col_scope_.set_index(i_);
        begun_ = true;
        elt_->push_once(printer, stack);
        return true;
    }

private:
    html_dyn_elt_td* elt_;
    std::int32_t i_ = 0;
    bool begun_ = false;
    htdoc_loop_scope row_scope_;
    htdoc_loop_scope col_scope_;
};

// One list for each thread, so taking and giving blocks needs no lock.
thread_local step_free_list<sizeof(cols_step)> free_cols_steps;

void* cols_step::operator new(std::size_t size) {
    return size == sizeof(cols_step) ? free_cols_steps.take() : ::operator new(size);
}

// Only blocks of exactly this size may enter the list, because take hands them out without knowing
// their size.
void cols_step::operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(cols_step))
        free_cols_steps.give(p);
    else
        ::operator delete(p);
}
}  // namespace

// ---- html_dyn_elt ----

void html_dyn_elt::print(html_obj_printer& printer) {
    // For an element printed on its own: a local stack drives the steps to their end. Elements
    // inside it go through push_print with that same stack, so nesting costs no call depth.
    html_print_stack stack;
    if (!push_print(printer, stack)) return;
    stack.run(printer);
}

// With no lists named, the tree walk does not look for dynamic elements below this one.
int html_dyn_elt::dynamic_lists(html_element**[2]) { return 0; }

void html_dyn_elt::clear() {
    properties.clear();
    html_elt_tag::clear();
}

void html_dyn_elt::init(htdoc_processor* p, html_elt_tag*, const directive_parameter_list*) { processor = p; }

// Must run again whenever the properties change. The bits spare attribute printing a scan of the
// properties, and tags_fixed takes zero to mean that the tags are the same for every copy.
void html_dyn_elt::note_properties() {
    prefixes_ = 0;
    for (const auto& f : properties) {
        if (starts_with(f->name, "STYLE.")) prefixes_ |= style_prefix;
        else if (starts_with(f->name, "ATTR.")) prefixes_ |= attr_prefix;
    }
}

// The first property of that name counts. The pointer is borrowed from properties and must not be
// used after clear.
evl_user_function* html_dyn_elt::find_property(std::string_view name) const {
    for (const auto& f : properties)
        if (f->name == name) return f.get();
    return nullptr;
}

// The fallback serves for a missing property, a failed computation, an empty result and a value
// that gives no integer. Zero and negative numbers are returned as they are, so callers must deal
// with them.
std::int32_t html_dyn_elt::read_int(evl_user_function* f, std::int32_t fallback) {
    if (!f) return fallback;
    anyval v;
    std::int32_t n = 0;
    if (processor->compute_expression(f, v, nullptr) && v && v->get_int(n)) return n;
    return fallback;
}

// A count of zero or less pushes no step, so the element leaves no output at all, tags included.
void html_dyn_elt::push_copies(html_print_stack& stack, std::int32_t n, int level) {
    if (n <= 0) return;
    stack.push_step(std::make_unique<copies_step>(this, n, level));
}

void html_dyn_elt::print_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras) {
    const bool any_style = (prefixes_ & style_prefix) != 0, any_attr = (prefixes_ & attr_prefix) != 0;
    if (!any_style && !any_attr) {
        html_elt_tag::print_attributes(printer, attrs, extras);
        return;
    }
    attr_chain chain;
    anyval v;
    std::string text;
    if (any_style) {
        html_element* pairs = nullptr;
        for (html_element* e = attrs; e; e = e->next) {
            html_attr* a = as_attr(e);
            if (a && a->name && a->value && std::strcmp(a->name, "STYLE") == 0) {
                css_parse_style(a->value, pairs);
                break;
            }
        }
        attr_chain overrides;
        // Walked backwards because push_front reverses the order: of STYLE.A and STYLE.B, B is
        // computed first and A is then put before it, which restores the written order. A property
        // that gives no text is left out.
        for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
            const std::string& name = (*it)->name;
            if (!starts_with(name, "STYLE.")) continue;
            if (processor->compute_expression(it->get(), v, nullptr) && v && v->to_text(text))
                overrides.push_front(std::string_view(name).substr(6), text);
        }
        std::string style;
        html_element* over = overrides.link_before(nullptr);
        css_write_style(pairs, over, style);
        release_element_list(pairs);
        // Pushed before the ATTR. properties are handled, so STYLE ends up behind them and ahead
        // of the extras.
        chain.push_front("STYLE", style);
    }
    if (any_attr) {
        for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
            const std::string& name = (*it)->name;
            if (!starts_with(name, "ATTR.")) continue;
            if (processor->compute_expression(it->get(), v, nullptr) && v && v->to_text(text))
                chain.push_front(std::string_view(name).substr(5), text);
        }
    }
    html_element* all = chain.link_before(extras);
    html_elt_tag::print_attributes(printer, attrs, all);
    chain.unlink();
}

bool html_dyn_elt::attribute_value(const char* name, anyval& out) {
    out.reset();
    std::string_view n(name ? name : "");
    for (const auto& f : properties) {
        if (!(prefixes_ & attr_prefix)) break;
        const std::string& pn = f->name;
        // The size test makes this an exact match: ROWSPAN has 7 characters, so only a property
        // name of 12 can fit, ATTR.ROWSPAN. A matching property decides alone; if it fails or
        // gives nothing, the element's own attribute is not consulted.
        if (pn.size() == n.size() + 5 && starts_with(pn, "ATTR.") && pn.compare(5, std::string::npos, n) == 0)
            return processor->compute_expression(f.get(), out, nullptr) && out;
    }
    for (html_element* e = attributes; e; e = e->next) {
        html_attr* a = as_attr(e);
        if (!a || !a->name || n != a->name) continue;
        if (!a->value) return false;
        out = anyval_make_string(a->value);
        return true;
    }
    return false;
}

// Looks in three places in turn: a STYLE. property, the first STYLE attribute, and last
// attribute_value under the other name. A matching property ends the search even when its
// computation fails. Property names are compared exactly, names inside the STYLE attribute without
// regard to case.
bool html_dyn_elt::style_value(const char* css_name, const char* attribute_name, anyval& out) {
    out.reset();
    std::string_view n(css_name ? css_name : "");
    for (const auto& f : properties) {
        const std::string& pn = f->name;
        if (pn.size() == n.size() + 6 && starts_with(pn, "STYLE.") && pn.compare(6, std::string::npos, n) == 0)
            return processor->compute_expression(f.get(), out, nullptr) && out;
    }
    for (html_element* e = attributes; e; e = e->next) {
        html_attr* a = as_attr(e);
        if (!a || !a->name || std::strcmp(a->name, "STYLE") != 0) continue;
        if (!a->value) break;
        html_element* pairs = nullptr;
        css_parse_style(a->value, pairs);
        bool found = false;
        for (html_element* q = pairs; q && !found; q = q->next) {
            html_attr* pair = as_attr(q);
            if (pair && pair->name && pair->value && ascii_equal_nocase(pair->name, n)) {
                out = anyval_make_string(pair->value);
                found = true;
            }
        }
        release_element_list(pairs);
        if (found) return true;
        break;
    }
    return attribute_value(attribute_name, out);
}

// ---- html_dyn_elt_generic ----

void html_dyn_elt_generic::init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) {
    html_dyn_elt::init(p, parent, params);
    repeat = find_property("REPEAT");
    value = find_property("VALUE");
}

int html_dyn_elt_generic::dynamic_lists(html_element** out[2]) {
    // An element with a VALUE prints that in place of its children, so nothing below it needs to
    // become dynamic.
    if (value) return 0;
    out[0] = &children;
    return 1;
}

// A REPEAT of 1 still goes through a step, because the step opens the loop scope and sets index 0.
// Without REPEAT no scope is opened.
bool html_dyn_elt_generic::push_print(html_obj_printer& printer, html_print_stack& stack) {
    if (!repeat)
        push_once(printer, stack);
    else
        push_copies(stack, read_int(repeat, 1), htdoc_level_idx);
    return true;
}

inline void html_dyn_elt_generic::print_value(html_obj_printer& printer) {
    anyval keep;
    // Both strings belong to the processor, so their buffers are reused from one value to the next
    // instead of being allocated for each cell.
    std::string& error = processor->value_error;
    std::string& text = processor->value_text;
    const anyval_imp* v = processor->compute_value(value, error, keep);
    // An exact type test by address. A value that misses it is not lost; it takes the text path
    // below.
    if (v && &typeid(*v) == &typeid(anyval_imp_int)) {
        // Digits and a sign: nothing to escape. Written in place, since
        // copying them from a buffer just written costs more than the
        // conversion.
        const std::int32_t n = static_cast<const anyval_imp_int*>(v)->value;
        // The longest 32 bit number in decimal is -2147483648 with 11 characters, so to_chars
        // cannot run out of room. Only the length really written is committed, 3 for -42.
        constexpr std::size_t most = 11;
        if (char* to = printer.room(most)) {
            printer.commit(static_cast<std::size_t>(std::to_chars(to, to + most, n).ptr - to));
        } else {
            char digits[32];
            auto end = std::to_chars(digits, digits + most, n);
            printer.write(digits, static_cast<std::size_t>(end.ptr - digits));
        }
    } else if (v && v->to_text(text)) {
        printer.write_escaped(text);
    } else if (!error.empty()) {
        printer.write(error);
    } else {
        printer.write("#ERROR#");
    }
}

// With a VALUE the whole element is written before this returns. Otherwise only the start tag is,
// and the stack prints the end tag after the children, for which it is given this element.
void html_dyn_elt_generic::push_once(html_obj_printer& printer, html_print_stack& stack) {
    print_start_tag(printer, def ? def->name : "", attributes, nullptr);
    if (value) {
        print_value(printer);
        print_end_tag(printer);
    } else {
        stack.push_list(children, nullptr, this);
    }
}


// ---- html_dyn_elt_tr ----

void html_dyn_elt_tr::init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) {
    // The cells add themselves in their own init, which runs later, when the walk reaches the
    // row's children. Clearing here therefore drops only entries from an earlier init.
    cells.clear();
    html_dyn_elt_generic::init(p, parent, params);
}

// Asking for row_count also refreshes each cell's cols and rowspan, so it must happen before any
// cell prints. The largest count wins: cells asking for 1, 3 and 2 rows give 3. The count starts
// at 1, so a row prints at least once.
bool html_dyn_elt_tr::push_print(html_obj_printer& printer, html_print_stack& stack) {
    std::int32_t n = 1;
    for (html_dyn_elt_td* cell : cells) {
        std::int32_t r = cell->row_count();
        if (r > n) n = r;
    }
    if (n == 1) {
        // One row: the step would do nothing after this copy's content.
        current_row = 0;
        push_once(printer, stack);
        return true;
    }
    stack.push_step(std::make_unique<rows_step>(this, n));
    return true;
}

// ---- html_dyn_elt_td ----

void html_dyn_elt_td::init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) {
    processor = p;
    // Null when the parent is no dynamic table row; push_print then prints nothing for the cell.
    row = dynamic_cast<html_dyn_elt_tr*>(parent);
    if (row) row->cells.push_back(this);
    rows_property = find_property("ROWS");
    cols_property = find_property("COLS");
    html_dyn_elt_generic::init(p, parent, params);
}

std::int32_t html_dyn_elt_td::row_count() {
    htdoc_loop_scope row_scope(processor, htdoc_level_row);
    htdoc_loop_scope col_scope(processor, htdoc_level_col);
    rows = read_int(rows_property, 1);
    cols = read_int(cols_property, 1);
    rowspan = 1;
    anyval v;
    std::int32_t span = 0;
    // A span that is missing, no integer or below 1 leaves 1, which keeps the division and the
    // remainder in push_print defined.
    if (attribute_value("ROWSPAN", v) && v && v->get_int(span) && span > 0) rowspan = span;
    col_scope.close();
    row_scope.close();
    return rows;
}

bool html_dyn_elt_td::push_print(html_obj_printer& printer, html_print_stack& stack) {
    if (!row) return true;
    std::int32_t j = row->current_row;
    // With a rowspan of 2 the cell prints in rows 0, 2 and 4 with row index 0, 1 and 2. Rows 1 and
    // 3 are covered by its span and get no cell.
    if (j % rowspan != 0) return true;
    if (value) {
        print_columns(printer, stack, j / rowspan);
        return true;
    }
    stack.push_step(std::make_unique<cols_step>(this, j / rowspan));
    return true;
}

// What cols_step does, in the same order, for a cell whose copies print whole
// (a VALUE puts nothing on the stack): no step to make for every row.
void html_dyn_elt_td::print_columns(html_obj_printer& printer, html_print_stack& stack, std::int32_t row_index) {
    htdoc_loop_scope row_scope(processor, htdoc_level_row);
    htdoc_loop_scope col_scope(processor, htdoc_level_col);
    row_scope.set_index(row_index);
    if (!tags_fixed(printer.flags())) {
        for (std::int32_t i = 0; i < cols; ++i) {
            // Set before the tags print, since STYLE. and ATTR. expressions may depend on the
            // column.
            col_scope.set_index(i);
            push_once(printer, stack);
            // The print stack stops at a failed write before anything else runs.
            if (printer.failed()) return;
            if (cols != 1) write_line_break(printer);
        }
        return;
    }
    // The loop at the end leaves only when i + 1 equals cols, which a count of zero or less would
    // never meet.
    if (cols <= 0) return;
    const fixed_tags& t = *texts_;
    // A single column is followed by no line break, so it closes with end and not with tail.
    if (cols == 1) {
        col_scope.set_index(0);
        printer.write(t.start);
        print_value(printer);
        printer.write(t.end);
        return;
    }
    // Between two columns the end tag, the line break and the next start tag
    // go in one piece; a failed write still stops before the next value.
    printer.write(t.start);
    // Three columns give start, value, joint, value, joint, value, tail. The index is set before
    // each value is computed.
    for (std::int32_t i = 0;; ++i) {
        col_scope.set_index(i);
        print_value(printer);
        if (i + 1 == cols) {
            printer.write(t.tail);
            return;
        }
        printer.write(t.joint);
        if (printer.failed()) return;
    }
}

namespace {
// Collects what a printer writes.
class text_buf final : public std::streambuf {
public:
    explicit text_buf(std::string& to) : to_(to) {}

protected:
    // No put area is ever set up, so single characters arrive here and blocks in xsputn. Returning
    // not_eof keeps a written character from looking like a failure.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) to_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        to_.append(p, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::string& to_;
};
}  // namespace

// Without STYLE. and ATTR. properties the tags are made of the element's own
// attributes, which stay as they are once the element is made, and the row
// span: the same bytes for every column of every row.
bool html_dyn_elt_td::tags_fixed(int print_flags) {
    if (prefixes_ != 0) return false;
    // The texts hold for one pair of row span and printer flags; a change in either has them built
    // again.
    if (texts_ && texts_->rowspan == rowspan && texts_->flags == print_flags) return true;
    if (!texts_) {
        // Lack of memory costs only speed here: false sends print_columns down the path that
        // prints each copy's tags anew.
        texts_.reset(new (std::nothrow) fixed_tags);
        if (!texts_) return false;
    }
    fixed_tags& t = *texts_;
    // Zero marks the texts as unfinished. A real rowspan is at least 1, so texts left half built
    // by a failure or an exception never match on the next call; the true value is stored only
    // once all pieces are complete.
    t.rowspan = 0;
    t.start.clear();
    t.end.clear();
    text_buf start_buf(t.start), end_buf(t.end);
    std::ostream start_out(&start_buf), end_out(&end_buf);
    html_obj_printer start_printer(start_out, print_flags), end_printer(end_out, print_flags);
    print_start_tag(start_printer, def ? def->name : "", attributes, nullptr);
    print_end_tag(end_printer);
    if (start_printer.failed() || end_printer.failed()) return false;
    t.tail = t.end;
    // Takes the place of write_line_break on the other path, so the two have to stay in step.
    t.tail.append("\r\n", 2);
    t.joint = t.tail;
    t.joint.append(t.start);
    t.rowspan = rowspan;
    t.flags = print_flags;
    return true;
}

void html_dyn_elt_td::print_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras) {
    if (rowspan == 1) {
        html_dyn_elt::print_attributes(printer, attrs, extras);
        return;
    }
    html_attr* span = rc_new<html_attr>();
    rc_ptr<html_attr> hold = rc_ptr<html_attr>::adopt(span);
    span->name = dup_string("ROWSPAN");
    span->value = dup_string(std::to_string(rowspan));
    span->next = extras;
    // The extras stay the caller's, however the print ends.
    struct cut {
        // The guard is declared after hold and so destroyed before it: the extras are already cut
        // off when the attribute is released.
        html_attr* a;
        ~cut() { a->next = nullptr; }
    } keep{span};
    html_dyn_elt::print_attributes(printer, attrs, span);
}

void html_dyn_elt_td::clear() {
    // The texts were built from the attributes that are dropped next, and neither the row span nor
    // the flags would show that they are out of date.
    texts_.reset();
    html_dyn_elt::clear();
}

// ---- html_dyn_elt_li ----

html_dyn_elt_li::~html_dyn_elt_li() { release_element_list(tail); }

void html_dyn_elt_li::clear() {
    release_element_list(tail);
    html_dyn_elt::clear();
}

void html_dyn_elt_li::init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) {
    processor = p;
    if (def == &html_element_table[HTML_DEF_DT] && next) {
        // The DDs after a DT, and the comments among them, travel with it.
        html_element* run_last = nullptr;
        bool any_dd = false;
        // In a run of DD, comment and DT, the DD and the comment are taken and the second DT ends
        // the run. Any other node, text included, ends it too. Comments without a DD stay where
        // they are.
        for (html_element* e = next; e; e = e->next) {
            if (e->kind() == html_kind::comment) {
                run_last = e;
                continue;
            }
            html_elt_tag* t = as_tag(e);
            if (t && t->def == &html_element_table[HTML_DEF_DD]) {
                run_last = e;
                any_dd = true;
                continue;
            }
            break;
        }
        if (any_dd) {
            tail = next;
            // The rest of the list is linked to this element before the run is cut off; the other
            // way round it would be lost.
            next = run_last->next;
            run_last->next = nullptr;
        }
    }
    rows_property = find_property("ROWS");
    html_dyn_elt_generic::init(p, parent, params);
}

// The tail takes the second slot, or the first when a VALUE leaves the children out.
int html_dyn_elt_li::dynamic_lists(html_element** out[2]) {
    int n = html_dyn_elt_generic::dynamic_lists(out);
    if (tail) out[n++] = &tail;
    return n;
}

// Here ROWS sets the number of copies, on the row level; the inherited REPEAT is not consulted.
bool html_dyn_elt_li::push_print(html_obj_printer& printer, html_print_stack& stack) {
    if (!rows_property)
        push_once(printer, stack);
    else
        push_copies(stack, read_int(rows_property, 1), htdoc_level_row);
    return true;
}

// The stack takes the last list pushed first, so the tail goes on before the content. It is pushed
// with every copy, so a repeated DT brings its DDs along each time.
void html_dyn_elt_li::push_once(html_obj_printer& printer, html_print_stack& stack) {
    // The tail prints after the element's own content and end tag.
    if (tail) stack.push_list(tail, nullptr, nullptr);
    html_dyn_elt_generic::push_once(printer, stack);
}
