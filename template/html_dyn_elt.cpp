#include "template/html_dyn_elt.h"

#include <cstring>
#include <new>
#include <string>

#include "core/ascii.h"
#include "html/css.h"
#include "template/htdoc_processor.h"

namespace {
template <class T>
html_dyn_elt* make_element() {
    try {
        return rc_new<T>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// "&", "<" and ">" as entities, the runs between written as they are.
void write_escaped(html_obj_printer& printer, const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p != end; ++p) {
        const char* entity;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: continue;
        }
        printer.write(run, static_cast<std::size_t>(p - run));
        printer.write_cstr(entity);
        run = p + 1;
    }
    printer.write(run, static_cast<std::size_t>(end - run));
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The temporary attributes of one start tag, linked in the order given.
class attr_chain {
public:
    ~attr_chain() { release_element_list(first_); }
    // In front of the chain.
    void push_front(std::string_view name, std::string_view value) {
        html_attr* a = rc_new<html_attr>();
        a->next = first_;
        first_ = a;
        a->name = dup_string(name);
        a->value = dup_string(value);
    }
    // The chain ends in tail (not owned); cut off again before the chain goes.
    html_element* link_before(html_element* tail) {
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
    if (!read && !found) return false;

    html_dyn_elt* fresh = row->factory();
    if (!fresh) return false;
    fresh->flags = old->flags;
    fresh->def = old->def;
    fresh->attributes = old->attributes;
    fresh->children = old->children;
    old->def = nullptr;
    old->attributes = nullptr;
    old->children = nullptr;
    fresh->properties = std::move(props);
    fresh->note_properties();
    for (auto& f : fresh->properties) p->bind_function(f.get());

    fresh->next = old->next;
    old->next = nullptr;
    *cursor = fresh;
    old->release();
    cursor = &fresh->next;
    p->dynamic_elements.push_back(rc_ptr<html_dyn_elt>::share(fresh));
    fresh->init(p, parent, params);
    return true;
}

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
        if (make_dynamic_element(p, link, owner, params)) {
            stack.back().link = link;
            continue;
        }
        stack.back().link = &t->next;
        if (t->children) stack.push_back({&t->children, t});
    }
}

// ---- html_dyn_elt ----

void html_dyn_elt::clear() {
    properties.clear();
    html_elt_tag::clear();
}

void html_dyn_elt::init(htdoc_processor* p, html_elt_tag*, const directive_parameter_list*) { processor = p; }

void html_dyn_elt::note_properties() {
    prefixes_ = 0;
    for (const auto& f : properties) {
        if (starts_with(f->name, "STYLE.")) prefixes_ |= style_prefix;
        else if (starts_with(f->name, "ATTR.")) prefixes_ |= attr_prefix;
    }
}

evl_user_function* html_dyn_elt::find_property(std::string_view name) const {
    for (const auto& f : properties)
        if (f->name == name) return f.get();
    return nullptr;
}

std::int32_t html_dyn_elt::read_int(evl_user_function* f, std::int32_t fallback) {
    if (!f) return fallback;
    anyval v;
    std::int32_t n = 0;
    if (processor->compute_expression(f, v, nullptr) && v && v->get_int(n)) return n;
    return fallback;
}

void html_dyn_elt::print_copies(html_obj_printer& printer, std::int32_t n, int level) {
    if (n <= 0) return;
    htdoc_loop_scope scope(processor, level);
    for (std::int32_t i = 0; i < n; ++i) {
        scope.set_index(i);
        print_once(printer);
        if (n != 1) write_line_break(printer);
    }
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
    if (!value) make_dynamic_elements(p, children, this, params);
}

void html_dyn_elt_generic::print(html_obj_printer& printer) {
    if (!repeat) {
        print_once(printer);
        return;
    }
    print_copies(printer, read_int(repeat, 1), htdoc_level_idx);
}

void html_dyn_elt_generic::print_once(html_obj_printer& printer) {
    print_start_tag(printer, def ? def->name : "", attributes, nullptr);
    if (value) {
        anyval v;
        std::string error, text;
        if (processor->compute_expression(value, v, &error) && v && v->to_text(text)) {
            write_escaped(printer, text);
        } else if (!error.empty()) {
            printer.write(error);
        } else {
            printer.write("#ERROR#");
        }
    } else {
        print_element_list(printer, children);
    }
    print_end_tag(printer);
}

// ---- html_dyn_elt_tr ----

void html_dyn_elt_tr::init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) {
    cells.clear();
    html_dyn_elt_generic::init(p, parent, params);
}

void html_dyn_elt_tr::print(html_obj_printer& printer) {
    std::int32_t n = 1;
    for (html_dyn_elt_td* cell : cells) {
        std::int32_t r = cell->row_count();
        if (r > n) n = r;
    }
    for (std::int32_t j = 0; j < n; ++j) {
        current_row = j;
        print_once(printer);
        if (n != 1) write_line_break(printer);
    }
}

// ---- html_dyn_elt_td ----

void html_dyn_elt_td::init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) {
    processor = p;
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
    if (attribute_value("ROWSPAN", v) && v && v->get_int(span) && span > 0) rowspan = span;
    col_scope.close();
    row_scope.close();
    return rows;
}

void html_dyn_elt_td::print(html_obj_printer& printer) {
    if (!row) return;
    std::int32_t j = row->current_row;
    if (j % rowspan != 0) return;
    htdoc_loop_scope row_scope(processor, htdoc_level_row);
    row_scope.set_index(j / rowspan);
    htdoc_loop_scope col_scope(processor, htdoc_level_col);
    for (std::int32_t i = 0; i < cols; ++i) {
        col_scope.set_index(i);
        print_once(printer);
        if (cols != 1) write_line_break(printer);
    }
    col_scope.close();
    row_scope.close();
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
    html_dyn_elt::print_attributes(printer, attrs, span);
    span->next = nullptr;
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
            next = run_last->next;
            run_last->next = nullptr;
        }
    }
    rows_property = find_property("ROWS");
    html_dyn_elt_generic::init(p, parent, params);
    if (tail) make_dynamic_elements(p, tail, this, params);
}

void html_dyn_elt_li::print(html_obj_printer& printer) {
    if (!rows_property) {
        print_once(printer);
        return;
    }
    print_copies(printer, read_int(rows_property, 1), htdoc_level_row);
}

void html_dyn_elt_li::print_once(html_obj_printer& printer) {
    html_dyn_elt_generic::print_once(printer);
    print_element_list(printer, tail);
}
