#include "html/html_printer.h"

#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "html/html_chars.h"

static const char k_crlf[2] = {'\r', '\n'};

void write_line_break(html_obj_printer& printer) { printer.write(k_crlf, 2); }

void print_element_list(html_obj_printer& printer, html_element* first, html_element* stop) {
    if (!first || first == stop) return;
    html_print_stack stack;
    stack.push_list(first, stop, nullptr);
    stack.run(printer);
}

void print_attribute_value(html_obj_printer& printer, const char* value) {
    const unsigned char* v = reinterpret_cast<const unsigned char*>(value);
    bool bare = *v != 0;
    for (const unsigned char* q = v; bare && *q; ++q) bare = html_chars::is_name_char(*q);
    if (bare) {
        printer.write_cstr(value);
        return;
    }
    // A double quotation mark inside the value would end it early and let the rest
    // be read as markup, so it alone is written as an entity; every other byte stays.
    printer.put('"');
    const char* run = value;
    for (const char* q = value; *q; ++q) {
        if (*q == '"') {
            printer.write(run, static_cast<std::size_t>(q - run));
            printer.write("&quot;", 6);
            run = q + 1;
        }
    }
    printer.write_cstr(run);
    printer.put('"');
}

void html_attr::print(html_obj_printer& printer) {
    printer.write_cstr(name);
    if (value) {
        printer.put('=');
        print_attribute_value(printer, value);
    }
}

static bool same_name(const html_attr* a, const html_attr* b) noexcept {
    return a->name && b->name && std::strcmp(a->name, b->name) == 0;
}

namespace {
// Each extra replaces the first attribute of its name and drops the later
// ones (without a value it drops them all), or is appended when none has the
// name: by a scan of the list per extra, which is quickest for the few
// attributes of a tag.
void merge_by_scan(std::vector<html_attr*>& list, html_element* extras) {
    for (html_element* e = extras; e; e = e->next) {
        html_attr* x = as_attr(e);
        if (!x) continue;
        bool placed = false;
        std::size_t out = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (same_name(list[i], x)) {
                if (placed || !x->value) continue;  // a later duplicate, or removed
                list[out++] = x;
                placed = true;
            } else {
                list[out++] = list[i];
            }
        }
        bool matched = out != list.size() || placed;
        list.resize(out);
        if (!matched && x->value) list.push_back(x);
    }
}

// The same merge through an index of the places of each name, for tags with
// many attributes and extras: each place is dropped at most once, so the cost
// is that of the two lists rather than their product.
void merge_by_index(std::vector<html_attr*>& list, html_element* extras) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> places;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->name) places[list[i]->name].push_back(i);
    for (html_element* e = extras; e; e = e->next) {
        html_attr* x = as_attr(e);
        if (!x) continue;
        if (!x->name) {
            if (x->value) list.push_back(x);  // matches no name, now or later
            continue;
        }
        std::vector<std::size_t>& at = places[x->name];
        if (at.empty()) {
            if (x->value) {
                at.push_back(list.size());
                list.push_back(x);
            }
            continue;
        }
        std::size_t k = 0;
        if (x->value) list[at[k++]] = x;
        for (; k < at.size(); ++k) list[at[k]] = nullptr;
        at.resize(x->value ? 1 : 0);
    }
    std::size_t out = 0;
    for (html_attr* a : list)
        if (a) list[out++] = a;
    list.resize(out);
}
}  // namespace

void merge_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras) {
    if (!extras) {
        for (html_element* e = attrs; e; e = e->next) {
            printer.put(' ');
            e->print(printer);
        }
        return;
    }
    std::vector<html_attr*> list;
    for (html_element* e = attrs; e; e = e->next)
        if (html_attr* a = as_attr(e)) list.push_back(a);
    std::size_t n_extras = 0;
    for (html_element* e = extras; e && n_extras <= 16; e = e->next) ++n_extras;
    if (n_extras <= 16 && list.size() <= 64)
        merge_by_scan(list, extras);
    else
        merge_by_index(list, extras);
    for (html_attr* a : list) {
        printer.put(' ');
        a->print(printer);
    }
}

void html_elt_tag::print_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras) {
    merge_attributes(printer, attrs, extras);
}

void html_elt_tag::print_start_tag(html_obj_printer& printer, const char* name, html_element* attrs,
                                   html_element* extras) {
    printer.put('<');
    printer.write_name(name);
    print_attributes(printer, attrs, extras);
    printer.put('>');
    if (flags & ELT_LINE_BREAK) write_line_break(printer);
}

void html_elt_tag::print_end_tag(html_obj_printer& printer) {
    if (!def || (def->flags & DEF_EMPTY)) return;
    printer.write("</", 2);
    printer.write_name(def->name);
    printer.put('>');
    if (!(flags & ELT_END_TAG) || (flags & ELT_END_LINE_BREAK)) write_line_break(printer);
}

namespace {
// Plain tags are opened by the print stack itself; any other element prints itself.
// Type descriptors are unique in the program: their addresses compare, which
// spares the name comparison that a failing == makes.
bool is_plain_tag(html_element* e) { return e->kind() == html_kind::tag && &typeid(*e) == &typeid(html_elt_tag); }
}  // namespace

void html_print_stack::print_element(html_obj_printer& printer, html_element* e) {
    // Only tags (the dynamic ones among them) push work; text and the rest print at once.
    if (e->kind() != html_kind::tag) {
        e->print(printer);
    } else if (is_plain_tag(e)) {
        html_elt_tag* t = static_cast<html_elt_tag*>(e);
        t->print_start_tag(printer, t->def ? t->def->name : "", t->attributes, nullptr);
        if (t->children)
            push_list(t->children, nullptr, t);
        else
            t->print_end_tag(printer);
    } else if (!e->push_print(printer, *this)) {
        e->print(printer);
    }
}

void html_print_stack::run(html_obj_printer& printer) {
    while (!frames_.empty()) {
        if (printer.failed()) {
            while (!frames_.empty()) frames_.pop_back();
            return;
        }
        frame& f = frames_.back();
        if (html_print_step* step = f.step.get()) {
            if (!step->resume(printer, *this)) frames_.pop_back();
            continue;
        }
        html_element* e = f.next;
        if (!e || e == f.stop) {
            html_elt_tag* done = f.end_of;
            frames_.pop_back();
            if (done) done->print_end_tag(printer);
            continue;
        }
        f.next = e->next;
        print_element(printer, e);
    }
}

void html_elt_tag::print(html_obj_printer& printer) {
    print_start_tag(printer, def ? def->name : "", attributes, nullptr);
    if (!children) {
        print_end_tag(printer);
        return;
    }
    html_print_stack stack;
    stack.push_list(children, nullptr, this);
    stack.run(printer);
}

void html_elt_etag::print(html_obj_printer&) {}  // a stray end tag leaves the page

void html_elt_text::print(html_obj_printer& printer) {
    printer.write_cstr(text);
    if (flags & ELT_LINE_BREAK) write_line_break(printer);
}

void html_elt_sgml::print(html_obj_printer& printer) {
    printer.put('<');
    printer.write_cstr(text);
    printer.put('>');
    if (flags & ELT_LINE_BREAK) write_line_break(printer);
}

void html_elt_comment::print(html_obj_printer& printer) {
    printer.write("<!--", 4);
    printer.write_cstr(text);
    printer.write("-->", 3);
    if (flags & ELT_LINE_BREAK) write_line_break(printer);
}

void html_document::print(std::ostream& out, int print_flags) {
    html_obj_printer printer(out, print_flags);
    print_element_list(printer, elements, nullptr);
}

void html_escape(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (char c : text) {
        if (const char* entity = html_entity_of(c))
            out += entity;
        else
            out += c;
    }
}
