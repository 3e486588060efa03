// Dynamic elements: marked elements of a page body that compute their copies,
// content, attributes and styles each time the page is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/anyval.h"
#include "html/html_object.h"
#include "html/html_printer.h"
#include "lang/evl_user_function.h"
#include "template/htdoc_directive.h"

class htdoc_processor;

// Base of every dynamic element; never made itself.
class html_dyn_elt : public html_elt_tag {
public:
    ~html_dyn_elt() override = default;
    void clear() override;
    void print_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras) override;
    // Runs once the element stands in its list; parent is the element whose
    // children are being made dynamic.
    virtual void init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params);
    // The lists whose elements are made dynamic after init, first to last; answers
    // how many of out's two slots it filled.
    virtual int dynamic_lists(html_element** out[2]);
    // Prints through a stack of its own (see push_print).
    void print(html_obj_printer& printer) final;
    // One copy of the element: what comes before its content is written, the
    // content and what follows go on the stack.
    virtual void push_once(html_obj_printer&, html_print_stack&) {}

    // The first property named exactly so, or null.
    evl_user_function* find_property(std::string_view name) const;
    // The "ATTR." property of the name, else the element's own attribute.
    bool attribute_value(const char* name, anyval& out);
    // The "STYLE." property of the CSS name, else that property in the STYLE
    // attribute, else attribute_value of the attribute name.
    bool style_value(const char* css_name, const char* attribute_name, anyval& out);

    directive_property_list properties;
    htdoc_processor* processor = nullptr;

    // Notes which name prefixes the properties use; run when they are set.
    void note_properties();

protected:
    enum : unsigned { style_prefix = 1, attr_prefix = 2 };
    unsigned prefixes_ = 0;

    // The property's integer reading, or the default.
    std::int32_t read_int(evl_user_function* f, std::int32_t fallback);
    // n copies of push_once in a loop scope of the level, each followed by a line
    // break unless n is 1.
    void push_copies(html_print_stack& stack, std::int32_t n, int level);
};

// Every element that is not one of the kinds below.
class html_dyn_elt_generic : public html_dyn_elt {
public:
    bool push_print(html_obj_printer& printer, html_print_stack& stack) override;
    void init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) override;
    int dynamic_lists(html_element** out[2]) override;
    void push_once(html_obj_printer& printer, html_print_stack& stack) override;

    evl_user_function* repeat = nullptr;  // point into properties
    evl_user_function* value = nullptr;

protected:
    // The VALUE's text (or its error text) as the content of one copy.
    void print_value(html_obj_printer& printer);
};

class html_dyn_elt_td;

class html_dyn_elt_tr : public html_dyn_elt_generic {
public:
    bool push_print(html_obj_printer& printer, html_print_stack& stack) override;
    void init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) override;

    std::vector<html_dyn_elt_td*> cells;  // the row's own cells, held by the tree
    std::int32_t current_row = 0;
};

// TD and TH.
class html_dyn_elt_td : public html_dyn_elt_generic {
public:
    void clear() override;
    bool push_print(html_obj_printer& printer, html_print_stack& stack) override;
    void print_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras) override;
    void init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) override;
    // Reads ROWS, COLS and ROWSPAN for the row about to print; answers ROWS.
    std::int32_t row_count();
    // The columns of one row of a cell with a VALUE, printed at once.
    void print_columns(html_obj_printer& printer, html_print_stack& stack, std::int32_t row_index);

    html_dyn_elt_tr* row = nullptr;
    std::int32_t rows = 1;
    std::int32_t cols = 1;
    std::int32_t rowspan = 1;
    evl_user_function* cols_property = nullptr;
    evl_user_function* rows_property = nullptr;

private:
    // True when the start and end tag texts of the cell compute nothing; they
    // are then made once (for the row span and print flags) into the texts.
    bool tags_fixed(int print_flags);
    // Made only for cells with a VALUE: a page has many cells, most without.
    struct fixed_tags {
        std::string start;
        std::string end;
        std::string tail;   // the end tag and a line break
        std::string joint;  // tail and the start tag
        std::int32_t rowspan = 0;  // 0: not made
        int flags = 0;
    };
    std::unique_ptr<fixed_tags> texts_;
};

// LI and DT; a DT carries the DDs that follow it in its tail.
class html_dyn_elt_li : public html_dyn_elt_generic {
public:
    ~html_dyn_elt_li() override;
    void clear() override;
    bool push_print(html_obj_printer& printer, html_print_stack& stack) override;
    void init(htdoc_processor* p, html_elt_tag* parent, const directive_parameter_list* params) override;
    int dynamic_lists(html_element** out[2]) override;
    void push_once(html_obj_printer& printer, html_print_stack& stack) override;

    evl_user_function* rows_property = nullptr;
    html_element* tail = nullptr;  // owned
};

class ocx_elt_site;

// OBJECT: each copy creates (once) and draws the control its CLASSID names into
// an image file of the page and prints an IMG of that file in its place.
class html_dyn_elt_ocx : public html_dyn_elt_generic {
public:
    ~html_dyn_elt_ocx() override;
    void clear() override;
    // The copy is an IMG of the control's image: nothing goes on the stack.
    void push_once(html_obj_printer& printer, html_print_stack& stack) override;
    // Makes or keeps the site for the current CLASSID.
    bool update_site();

    ocx_elt_site* site = nullptr;  // owned
    std::string classid;           // the CLASSID text the site was made for
    std::int32_t width = 800;      // of the current print, in pixels
    std::int32_t height = 600;
    std::int32_t bpp = 8;          // 4 or 8

private:
    void destroy_site();
};

using dynamic_element_factory = html_dyn_elt* (*)();

struct dynamic_element_row {
    const html_elt_def* def;  // null in the last row, which takes every other element
    dynamic_element_factory factory;
};
extern const dynamic_element_row dynamic_element_table[7];

// Replaces the elements of a list and of their descendants that have properties
// or whose kind is in the table; the walk keeps its own stack.
void make_dynamic_elements(htdoc_processor* p, html_element*& list, html_elt_tag* parent,
                           const directive_parameter_list* params);
// The element at *cursor; true when it was replaced, the cursor then on the new
// element's next link. Its own lists (dynamic_lists) are left to the caller.
bool make_dynamic_element(htdoc_processor* p, html_element**& cursor, html_elt_tag* parent,
                          const directive_parameter_list* params);
