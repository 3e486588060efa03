// libFuzzer target: any bytes parse, print, and print the same bytes again; every
// attribute value of the page also goes through the style, length, font and colour
// readers, as dynamic elements and embedded objects hand them over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "html/css.h"
#include "html/html_object.h"
#include "html/html_printer.h"

static void check_values(html_element* list) {
    std::vector<html_element*> todo{list};
    std::string out;
    while (!todo.empty()) {
        html_element* e = todo.back();
        todo.pop_back();
        for (; e; e = e->next) {
            html_elt_tag* tag = as_tag(e);
            if (!tag) continue;
            for (html_element* a = tag->attributes; a; a = a->next) {
                const char* v = as_attr(a)->value;
                if (!v) continue;
                html_element* pairs = nullptr;
                css_parse_style(v, pairs);
                css_write_style(pairs, pairs, out);
                release_element_list(pairs);
                double d;
                int unit, consumed;
                if (css_parse_length(v, &d, &unit, &consumed)) {
                    double px;
                    css_convert_length(d, unit, CSS_UNIT_PX, &px);
                }
                LOGFONT f;
                css_parse_font(v, &f);
                COLORREF c;
                css_parse_color(v, &c);
            }
            todo.push_back(tag->children);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rc_ptr<html_document> doc = rc_make<html_document>();
    bool ok = doc->parse(reinterpret_cast<const char*>(data), size);
    std::ostringstream a, b;
    doc->print(a, PRINT_NORMALIZED);
    doc->print(b, PRINT_NORMALIZED);
    if (a.str() != b.str()) std::abort();
    if (!ok && !a.str().empty()) std::abort();
    if (ok && (!doc->head || !doc->body)) std::abort();
    check_values(doc->elements);
    return 0;
}
