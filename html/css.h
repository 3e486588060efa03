// Inline styles, CSS lengths, the font shorthand and colour texts.
#pragma once

#include <string>

#include "platform/gdi/gdi_types.h"
#include "html/html_object.h"

// Length units; the index is the unit code, -1 means no unit.
enum : int {
    CSS_UNIT_NONE = -1,
    CSS_UNIT_PX = 0,
    CSS_UNIT_EM,
    CSS_UNIT_EX,
    CSS_UNIT_MM,
    CSS_UNIT_CM,
    CSS_UNIT_IN,
    CSS_UNIT_PT,
    CSS_UNIT_PC,
    CSS_UNIT_PERCENT,
    CSS_UNIT_COUNT
};
extern const char* const css_length_units[CSS_UNIT_COUNT];

// The screen's vertical resolution, a setting taken once at start (no display is
// needed): 96 unless set; only values greater than 0 are taken.
double screen_pixels_per_inch() noexcept;
bool set_screen_pixels_per_inch(int pixels_per_inch) noexcept;

// STYLE text to (name, value) pairs, html_attr objects appended to pairs in order.
bool css_parse_style(const char* text, html_element*& pairs);
// The pairs with overrides merged in place, the unused overrides appended:
// "name:value;" each, one blank between.
bool css_write_style(html_element* pairs, html_element* overrides, std::string& out);

// A leading decimal number and an optional unit. consumed counts the number's
// characters (with leading blanks); the unit is -1 when none follows.
bool css_parse_length(const char* text, double* value, int* unit, int* consumed);
// Between units through metres; em, ex and % convert only to themselves.
bool css_convert_length(double value, int from, int to, double* out);

// "[italic] [bold] size face" to a font; false on a missing size or face.
bool css_parse_font(const char* text, LOGFONT* out);
// "#RGB", "#RRGGBB" or a colour name (any letter case) to a colour word.
bool css_parse_color(const char* text, COLORREF* out);

struct css_color_name {
    const char* name;   // upper case
    const char* value;  // "#RRGGBB"
};
// 140 names sorted, then a row without name.
extern const css_color_name css_color_names[141];
