/*
 * Scans and writes inline style text, converts lengths, and turns font and colour texts into GDI
 * values. Style text passes through css_read_name and css_read_value into a chain of html_attr
 * objects, which css_write_style prints with overrides merged in. The scanners walk NUL-terminated
 * text with a plain pointer and stop at the terminator. Pixel conversion and font heights both
 * read g_pixels_per_inch, so the resolution has to be set before they run.
 */
#include "html/css.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <locale.h>
#include <stdlib.h>

#include "core/ascii.h"

namespace {

bool is_blank(char c) noexcept { return is_ascii_blank(static_cast<unsigned char>(c)); }
bool is_digit(char c) noexcept { return is_ascii_digit(c); }
bool is_css_name_char(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }
int hex_value(char c) noexcept {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Past a "/*" comment: just after its "*/", or the end of an unterminated one.
const char* skip_comment(const char* p) noexcept {
    const char* end = std::strstr(p + 2, "*/");
    return end ? end + 2 : p + std::strlen(p);
}

// Blanks and comments in any order, until neither follows: a comment followed by a
// blank must not end the declarations.
const char* css_skip_blanks(const char* p) noexcept {
    for (;;) {
        while (is_blank(*p)) ++p;
        if (p[0] == '/' && p[1] == '*')
            p = skip_comment(p);
        else
            return p;
    }
}

// Leaves name empty when no name character follows the blanks; css_parse_style takes that as the
// end of the declarations.
const char* css_read_name(const char* p, std::string& name) {
    p = css_skip_blanks(p);
    const char* start = p;
    while (is_css_name_char(*p)) ++p;
    name.assign(start, p);
    return p;
}

const char* css_read_value(const char* p, std::string& value) {
    p = css_skip_blanks(p);
    value.clear();
    // A ';' ends the value only outside quotes and comments, so "a;b" in quotes stays whole. It is
    // left for the caller to step over.
    while (*p && *p != ';') {
        if (*p == '"' || *p == '\'') {
            char q = *p;
            value += *p++;
            while (*p && *p != q) {
                // A backslash is copied together with the character after it, so an escaped quote
                // does not close the string. One right before the terminator is copied alone.
                if (*p == '\\' && p[1]) value += *p++;
                value += *p++;
            }
            if (*p) value += *p++;
        } else if (p[0] == '/' && p[1] == '*') {
            p = skip_comment(p);
        } else {
            value += *p++;
        }
    }
    while (!value.empty() && is_blank(value.back())) value.pop_back();
    return p;
}

html_attr* new_pair(const std::string& name, const std::string& value) {
    html_attr* a = rc_new<html_attr>();
    try {
        a->name = dup_string(name);
        a->value = dup_string(value);
    } catch (...) {
        // A name already copied is freed by the pair's destructor when dup_string throws on the
        // value.
        a->release();
        throw;
    }
    return a;
}

void write_pair(std::string& out, const html_attr* a) {
    // The blank goes in front of a pair and only when out already has text, so neither end of the
    // result gets one.
    if (!out.empty()) out += ' ';
    if (a->name) out += a->name;
    out += ':';
    if (a->value) out += a->value;
    out += ';';
}

// Atomic so that one thread may read it while another sets it. Relaxed order is enough, because no
// other data is published along with it.
std::atomic<int> g_pixels_per_inch{96};

}  // namespace

double screen_pixels_per_inch() noexcept { return g_pixels_per_inch.load(std::memory_order_relaxed); }

bool set_screen_pixels_per_inch(int pixels_per_inch) noexcept {
    // A refused value leaves the old one in place. to_metres divides by this number, so it must
    // not become 0.
    if (pixels_per_inch <= 0) return false;
    g_pixels_per_inch.store(pixels_per_inch, std::memory_order_relaxed);
    return true;
}

// The order must match the CSS_UNIT_ codes, since css_parse_length returns the index as the unit.
// Entries are lower case because only the text compared with them is folded.
const char* const css_length_units[CSS_UNIT_COUNT] = {"px", "em", "ex", "mm", "cm", "in", "pt", "pc", "%"};

// Pairs already in the list stay, and new ones go behind them. Parsing ends at the first place
// where no name can be read; that is not an error, and the pairs found before it are kept.
bool css_parse_style(const char* text, html_element*& pairs) {
    if (!text) return true;
    html_element** tail = &pairs;
    while (*tail) tail = &(*tail)->next;
    std::string name, value;
    const char* p = text;
    for (;;) {
        p = css_read_name(p, name);
        if (name.empty()) return true;
        p = css_skip_blanks(p);
        value.clear();
        // Either ':' or '=' may part name and value. A name with neither gets an empty value: "a
        // b:1" gives a with "" and b with "1".
        if (*p == ':' || *p == '=') {
            p = css_read_value(p + 1, value);
            if (*p == ';') ++p;
        }
        // The list is touched only after the pair is complete, so a throw here leaves it well
        // formed with the pairs read so far.
        html_attr* a = new_pair(name, value);
        *tail = a;
        tail = &a->next;
    }
}

// Each override is used up by the first pair of its name. Pairs a:1, a:2 with overrides a:9, c:3
// give "a:9; a:2; c:3;". Names are compared byte for byte, so letter case matters.
bool css_write_style(html_element* pairs, html_element* overrides, std::string& out) {
    out.clear();
    std::size_t n = 0;
    for (html_element* o = overrides; o; o = o->next) ++n;
    // One mark for each position in overrides, counting members that are not attributes, so i has
    // to step with o in both loops below.
    std::string used(n, '\0');
    for (html_element* e = pairs; e; e = e->next) {
        html_attr* a = as_attr(e);
        if (!a) continue;
        const html_attr* chosen = a;
        std::size_t i = 0;
        for (html_element* o = overrides; o; o = o->next, ++i) {
            html_attr* x = as_attr(o);
            // An override without a name matches no pair and is therefore written at the end with
            // the other unused ones.
            if (x && !used[i] && x->name && a->name && std::strcmp(x->name, a->name) == 0) {
                used[i] = 1;
                chosen = x;
                break;
            }
        }
        write_pair(out, chosen);
    }
    std::size_t i = 0;
    for (html_element* o = overrides; o; o = o->next, ++i)
        if (html_attr* x = as_attr(o); x && !used[i]) write_pair(out, x);
    return true;
}

// On failure consumed is 0, while value and unit keep what the caller had in them. "12.5pt" gives
// 12.5, CSS_UNIT_PT and 4 characters consumed.
bool css_parse_length(const char* text, double* value, int* unit, int* consumed) {
    if (consumed) *consumed = 0;
    if (!text) return false;
    // Our own scan of a decimal number (sign, digits, point, exponent): no locale,
    // no hexadecimal, no "inf" or "nan".
    const char* p = text;
    while (is_blank(*p)) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    while (is_digit(*p)) ++p, ++digits;
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) ++p, ++digits;
    }
    // One digit on either side of the point is enough: ".5" and "5." pass, "." and "+" do not.
    if (!digits) return false;
    if (*p == 'e' || *p == 'E') {
        // The exponent counts only when a digit follows. In "2em" the look-ahead meets the 'm', so
        // p stays on the 'e' and the unit em can still be read.
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            while (is_digit(*q)) ++q;
            p = q;
        }
    }
    // Only the scanned characters are converted, in the "C" locale; a value too
    // small becomes 0 as strtod makes it, one too large is refused.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string number(start, p);
    // The locale object is made on the first call and kept. If newlocale failed, strtod converts
    // by the locale of the process instead.
    double v = c_locale ? strtod_l(number.c_str(), nullptr, c_locale) : std::strtod(number.c_str(), nullptr);
    // "1e999" becomes infinity and is refused here, before any result is stored.
    if (!std::isfinite(v)) return false;
    // Taken before the blanks ahead of the unit are skipped: " 12 px" counts 3.
    if (consumed) *consumed = static_cast<int>(p - text);
    if (value) *value = v;
    if (unit) {
        *unit = CSS_UNIT_NONE;
        while (is_blank(*p)) ++p;
        if (!*p) return true;
        // The first entry matched in full wins, and what follows it is not looked at, so "5PX;" is
        // px. No entry is a prefix of another, so the order does not affect the match. A text that
        // ends early fails on its terminator.
        for (int u = 0; u < CSS_UNIT_COUNT; ++u) {
            const char* n = css_length_units[u];
            std::size_t i = 0;
            while (n[i] && ascii_lower(p[i]) == n[i]) ++i;
            if (!n[i]) {
                *unit = u;
                break;
            }
        }
    }
    return true;
}

// An inch is 0.0254 m, a point 1/72 and a pica 1/6 of an inch. Units without a fixed size (em, ex,
// %) and CSS_UNIT_NONE give false and leave m alone.
static bool to_metres(double v, int unit, double& m) noexcept {
    switch (unit) {
    case CSS_UNIT_PX: m = v * 0.0254 / screen_pixels_per_inch(); return true;
    case CSS_UNIT_MM: m = v * 0.001; return true;
    case CSS_UNIT_CM: m = v * 0.01; return true;
    case CSS_UNIT_IN: m = v * 0.0254; return true;
    case CSS_UNIT_PT: m = v * 0.00035277777777777776; return true;
    case CSS_UNIT_PC: m = v * 0.004233333333333333; return true;
    default: return false;
    }
}

// The inverse of to_metres: 39.37... is 1 / 0.0254, and the point and pica factors are 72 and 6
// times that. At 96 pixels per inch, 72 pt becomes 0.0254 m and then 96 px.
static bool from_metres(double m, int unit, double& v) noexcept {
    switch (unit) {
    case CSS_UNIT_PX: v = screen_pixels_per_inch() * m * 39.37007874015748; return true;
    case CSS_UNIT_MM: v = m * 1000; return true;
    case CSS_UNIT_CM: v = m * 100; return true;
    case CSS_UNIT_IN: v = m * 39.37007874015748; return true;
    case CSS_UNIT_PT: v = m * 2834.645669291339; return true;
    case CSS_UNIT_PC: v = m * 236.2204724409449; return true;
    default: return false;
    }
}

bool css_convert_length(double value, int from, int to, double* out) {
    if (out) *out = 0;
    // Equal units skip the trip through metres, so no rounding creeps in, and units without a
    // metre factor, CSS_UNIT_NONE included, succeed here.
    if (from == to) {
        if (out) *out = value;
        return true;
    }
    double m = 0, v = 0;
    if (!to_metres(value, from, m) || !from_metres(m, to, v)) return false;
    if (out) *out = v;
    return true;
}

// A word that is a prefix of the keyword over the word's own length.
static bool word_is_prefix(const char* word, std::size_t len, const char* keyword) noexcept {
    return len <= std::strlen(keyword) && std::strncmp(word, keyword, len) == 0;
}

// Words are taken in a fixed order, the rest of the text being the face. At 96 pixels per inch
// "bold 12 Courier New" gives weight 700, height -16 and face "Courier New". After false, out may
// be partly filled.
bool css_parse_font(const char* text, LOGFONT* out) {
    if (!out) return false;
    std::memset(out, 0, sizeof *out);
    if (!text) return false;
    const char* p = text;
    const char* word;
    std::size_t len;
    // word points into text and is not terminated there, so it has to be used with len. At the end
    // of the text it is empty and p stays put.
    auto next_word = [&] {
        while (is_blank(*p)) ++p;
        word = p;
        while (*p && !is_blank(*p)) ++p;
        len = static_cast<std::size_t>(p - word);
    };
    next_word();
    // Shortened keywords pass: "i b 10 Arial" is italic and bold. An empty word matches both
    // keywords as well, and then fails the digit test below.
    if (word_is_prefix(word, len, "italic")) {
        out->lfItalic = 1;
        next_word();
    }
    out->lfWeight = 400;
    if (word_is_prefix(word, len, "bold")) {
        out->lfWeight = 700;
        next_word();
    }
    // p is already past the whole word, while strtol reads only its leading digits: "12pt Arial"
    // gives size 12 and face "Arial".
    if (!is_digit(*word)) return false;
    // A long digit run clamps instead of wrapping round.
    long size = std::strtol(word, nullptr, 10);
    if (size > INT32_MAX) size = INT32_MAX;
    if (size == 0) return false;
    // Points are 1/72 inch. A negative lfHeight asks GDI for the character height instead of the
    // cell height. MulDiv rounds to nearest: size 10 at 96 pixels per inch gives -13.
    out->lfHeight = -MulDiv(static_cast<std::int32_t>(size), static_cast<std::int32_t>(screen_pixels_per_inch()), 72);
    while (is_blank(*p)) ++p;
    if (!*p) return false;
    std::size_t n = std::strlen(p);
    // The face field holds 32 characters, terminator included. A longer face is cut, and trailing
    // blanks stay part of it.
    if (n > 31) n = 31;
    std::memcpy(out->lfFaceName, p, n);
    out->lfFaceName[n] = '\0';
    return true;
}

bool css_parse_color(const char* text, COLORREF* out) {
    if (out) *out = 0;
    if (!text) return false;
    char buf[40];
    std::size_t n = 0;
    // The names in the table are upper case, so the copy is too. The cut at 39 characters is far
    // above the longest name, so a cut text cannot match one by accident.
    for (; n < 39 && text[n]; ++n) buf[n] = ascii_upper(text[n]);
    buf[n] = '\0';
    const char* hex = buf;
    if (buf[0] != '#') {
        // The range covers the 140 named rows and keeps the last one, whose name is null, out of
        // strcmp.
        int low = 0, high = 140;
        const css_color_name* found = nullptr;
        while (low < high) {
            int mid = (low + high) / 2;
            int c = std::strcmp(buf, css_color_names[mid].name);
            if (c == 0) {
                found = &css_color_names[mid];
                break;
            }
            if (c < 0)
                high = mid;
            else
                low = mid + 1;
        }
        if (!found) return false;
        // Without out the match alone answers the question; otherwise the table's text goes
        // through the same digit code as a "#" text.
        if (!out) return true;
        hex = found->value;
    }
    int d[6];
    for (int i = 0; i < 3; ++i)
        if ((d[i] = hex_value(hex[1 + i])) < 0) return false;
    int red, green, blue;
    // Three digits have passed, so hex[4] is still inside the text. If the text ends there, each
    // digit is doubled by * 17: 8 becomes 136, which is 0x88.
    if (!hex[4]) {
        red = d[0] * 17;
        green = d[1] * 17;
        blue = d[2] * 17;
    } else {
        for (int i = 3; i < 6; ++i)
            if ((d[i] = hex_value(hex[1 + i])) < 0) return false;
        red = d[0] * 16 + d[1];
        green = d[2] * 16 + d[3];
        blue = d[4] * 16 + d[5];
    }
    // A COLORREF has red in its low byte: "#FF8000" gives 255 + 128 * 256 = 33023.
    if (out) *out = static_cast<COLORREF>(red + green * 256 + blue * 65536);
    return true;
}

// css_parse_color does a binary search here with strcmp, so a new name must go in at its place in
// byte order, and the search bound of 140 must grow with the table. Two names may share a colour,
// as AQUA and CYAN do.
const css_color_name css_color_names[141] = {
    {"ALICEBLUE", "#F0F8FF"},
    {"ANTIQUEWHITE", "#FAEBD7"},
    {"AQUA", "#00FFFF"},
    {"AQUAMARINE", "#7FFFD4"},
    {"AZURE", "#F0FFFF"},
    {"BEIGE", "#F5F5DC"},
    {"BISQUE", "#FFE4C4"},
    {"BLACK", "#000000"},
    {"BLANCHEDALMOND", "#FFEBCD"},
    {"BLUE", "#0000FF"},
    {"BLUEVIOLET", "#8A2BE2"},
    {"BROWN", "#A52A2A"},
    {"BURLYWOOD", "#DEB887"},
    {"CADETBLUE", "#5F9EA0"},
    {"CHARTREUSE", "#7FFF00"},
    {"CHOCOLATE", "#D2691E"},
    {"CORAL", "#FF7F50"},
    {"CORNFLOWER", "#6495ED"},
    {"CORNSILK", "#FFF8DC"},
    {"CRIMSON", "#DC143C"},
    {"CYAN", "#00FFFF"},
    {"DARKBLUE", "#00008B"},
    {"DARKCYAN", "#008B8B"},
    {"DARKGOLDENROD", "#B8860B"},
    {"DARKGRAY", "#A9A9A9"},
    {"DARKGREEN", "#006400"},
    {"DARKKHAKI", "#BDB76B"},
    {"DARKMAGENTA", "#8B008B"},
    {"DARKOLIVEGREEN", "#556B2F"},
    {"DARKORANGE", "#FF8C00"},
    {"DARKORCHID", "#9932CC"},
    {"DARKRED", "#8B0000"},
    {"DARKSALMON", "#E9967A"},
    {"DARKSEAGREEN", "#8FBC8B"},
    {"DARKSLATEBLUE", "#483D8B"},
    {"DARKSLATEGRAY", "#2F4F4F"},
    {"DARKTURQUOISE", "#00CED1"},
    {"DARKVIOLET", "#9400D3"},
    {"DEEPPINK", "#FF1493"},
    {"DEEPSKYBLUE", "#00BFFF"},
    {"DIMGRAY", "#696969"},
    {"DODGERBLUE", "#1E90FF"},
    {"FIREBRICK", "#B22222"},
    {"FLORALWHITE", "#FFFAF0"},
    {"FORESTGREEN", "#228B22"},
    {"FUCHSIA", "#FF00FF"},
    {"GAINSBORO", "#DCDCDC"},
    {"GHOSTWHITE", "#F8F8FF"},
    {"GOLD", "#FFD700"},
    {"GOLDENROD", "#DAA520"},
    {"GRAY", "#808080"},
    {"GREEN", "#008000"},
    {"GREENYELLOW", "#ADFF2F"},
    {"HONEYDEW", "#F0FFF0"},
    {"HOTPINK", "#FF69B4"},
    {"INDIANRED", "#CD5C5C"},
    {"INDIGO", "#4B0082"},
    {"IVORY", "#FFFFF0"},
    {"KHAKI", "#F0E68C"},
    {"LAVENDER", "#E6E6FA"},
    {"LAVENDERBLUSH", "#FFF0F5"},
    {"LAWNGREEN", "#7CFC00"},
    {"LEMONCHIFFON", "#FFFACD"},
    {"LIGHTBLUE", "#ADD8E6"},
    {"LIGHTCORAL", "#F08080"},
    {"LIGHTCYAN", "#E0FFFF"},
    {"LIGHTGOLDENRODYELLOW", "#FAFAD2"},
    {"LIGHTGREEN", "#90EE90"},
    {"LIGHTGREY", "#D3D3D3"},
    {"LIGHTPINK", "#FFB6C1"},
    {"LIGHTSALMON", "#FFA07A"},
    {"LIGHTSEAGREEN", "#20B2AA"},
    {"LIGHTSKYBLUE", "#87CEFA"},
    {"LIGHTSLATEGRAY", "#778899"},
    {"LIGHTSTEELBLUE", "#B0C4DE"},
    {"LIGHTYELLOW", "#FFFFE0"},
    {"LIME", "#00FF00"},
    {"LIMEGREEN", "#32CD32"},
    {"LINEN", "#FAF0E6"},
    {"MAGENTA", "#FF00FF"},
    {"MAROON", "#800000"},
    {"MEDIUMAQUAMARINE", "#66CDAA"},
    {"MEDIUMBLUE", "#0000CD"},
    {"MEDIUMORCHID", "#BA55D3"},
    {"MEDIUMPURPLE", "#9370DB"},
    {"MEDIUMSEAGREEN", "#3CB371"},
    {"MEDIUMSLATEBLUE", "#7B68EE"},
    {"MEDIUMSPRINGGREEN", "#00FA9A"},
    {"MEDIUMTURQUOISE", "#48D1CC"},
    {"MEDIUMVIOLETRED", "#C71585"},
    {"MIDNIGHTBLUE", "#191970"},
    {"MINTCREAM", "#F5FFFA"},
    {"MISTYROSE", "#FFE4E1"},
    {"MOCCASIN", "#FFE4B5"},
    {"NAVAJOWHITE", "#FFDEAD"},
    {"NAVY", "#000080"},
    {"OLDLACE", "#FDF5E6"},
    {"OLIVE", "#808000"},
    {"OLIVEDRAB", "#6B8E23"},
    {"ORANGE", "#FFA500"},
    {"ORANGERED", "#FF4500"},
    {"ORCHID", "#DA70D6"},
    {"PALEGOLDENROD", "#EEE8AA"},
    {"PALEGREEN", "#98FB98"},
    {"PALETURQUOISE", "#AFEEEE"},
    {"PALEVIOLETRED", "#DB7093"},
    {"PAPAYAWHIP", "#FFEFD5"},
    {"PEACHPUFF", "#FFDAB9"},
    {"PERU", "#CD853F"},
    {"PINK", "#FFC0CB"},
    {"PLUM", "#DDA0DD"},
    {"POWDERBLUE", "#B0E0E6"},
    {"PURPLE", "#800080"},
    {"RED", "#FF0000"},
    {"ROSYBROWN", "#BC8F8F"},
    {"ROYALBLUE", "#4169E1"},
    {"SADDLEBROWN", "#8B4513"},
    {"SALMON", "#FA8072"},
    {"SANDYBROWN", "#F4A460"},
    {"SEAGREEN", "#2E8B57"},
    {"SEASHELL", "#FFF5EE"},
    {"SIENNA", "#A0522D"},
    {"SILVER", "#C0C0C0"},
    {"SKYBLUE", "#87CEEB"},
    {"SLATEBLUE", "#6A5ACD"},
    {"SLATEGRAY", "#708090"},
    {"SNOW", "#FFFAFA"},
    {"SPRINGGREEN", "#00FF7F"},
    {"STEELBLUE", "#4682B4"},
    {"TAN", "#D2B48C"},
    {"TEAL", "#008080"},
    {"THISTLE", "#D8BFD8"},
    {"TOMATO", "#FF6347"},
    {"TURQUOISE", "#40E0D0"},
    {"VIOLET", "#EE82EE"},
    {"WHEAT", "#F5DEB3"},
    {"WHITE", "#FFFFFF"},
    {"WHITESMOKE", "#F5F5F5"},
    {"YELLOW", "#FFFF00"},
    {"YELLOWGREEN", "#9ACD32"},
    {nullptr, nullptr},
};
