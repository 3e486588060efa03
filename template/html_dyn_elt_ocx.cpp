#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "core/run_clock.h"
#include "html/css.h"
#include "template/htdoc_processor.h"
#include "template/html_dyn_elt.h"
#include "template/ocx_elt_site.h"

namespace {

// A CSS length of the value's text form in pixels (no unit counts as pixels),
// held to the int range; false when it does not convert (em, ex, %).
bool length_in_pixels(const anyval& v, std::int32_t& out) {
    std::string text;
    if (!v || !v->to_text(text)) return false;
    double value = 0;
    int unit = CSS_UNIT_NONE, consumed = 0;
    if (!css_parse_length(text.c_str(), &value, &unit, &consumed)) return false;
    if (unit == CSS_UNIT_NONE) unit = CSS_UNIT_PX;
    double px = 0;
    if (!css_convert_length(value, unit, CSS_UNIT_PX, &px) || std::isnan(px)) return false;
    px = std::trunc(px);
    // A size beyond the int range must not wrap into a plausible one; the
    // render refuses it as it refuses any size outside its limits.
    if (px > std::numeric_limits<std::int32_t>::max()) px = std::numeric_limits<std::int32_t>::max();
    if (px < std::numeric_limits<std::int32_t>::min()) px = std::numeric_limits<std::int32_t>::min();
    out = static_cast<std::int32_t>(px);
    return true;
}

// The temporary extra attributes of the IMG tag, in the order added.
class extra_attrs {
public:
    ~extra_attrs() { release_element_list(first_); }
    void add(const char* name, const char* value) {
        html_attr* a = rc_new<html_attr>();
        a->name = dup_string(name);
        a->value = value ? dup_string(value) : nullptr;
        if (last_) last_->next = a;
        else first_ = a;
        last_ = a;
    }
    html_element* list() const { return first_; }

private:
    html_element* first_ = nullptr;
    html_element* last_ = nullptr;
};

}  // namespace

html_dyn_elt_ocx::~html_dyn_elt_ocx() { destroy_site(); }

void html_dyn_elt_ocx::clear() {
    destroy_site();
    html_dyn_elt_generic::clear();
}

void html_dyn_elt_ocx::destroy_site() {
    delete site;
    site = nullptr;
    classid.clear();
}

bool html_dyn_elt_ocx::update_site() {
    anyval v;
    if (!attribute_value("CLASSID", v) || !v || v->type_code() != anyval_type_string) return false;
    std::string text;
    if (!v->to_text(text)) return false;
    if (site && text == classid) return true;
    static constexpr char prefix[] = "CLSID:";
    if (text.compare(0, sizeof prefix - 1, prefix) != 0) return false;
    std::string rest = text.substr(sizeof prefix - 1);
    if (rest.empty() || rest[0] != '{') rest = "{" + rest + "}";
    GUID id;
    if (!guid_parse(rest, id)) return false;

    destroy_site();
    site = make_ocx_site(this, id);
    if (!site) return false;
    if (!site->create()) {
        destroy_site();
        return false;
    }
    classid = text;
    return true;
}

void html_dyn_elt_ocx::push_once(html_obj_printer& printer, html_print_stack&) {
    // A run past its time draws nothing more: its page is dropped.
    if (run_clock_spent_now()) return;
    if (!update_site()) {
        printer.write("{#ERROR:BAD_CLASSID}");
        return;
    }
    width = 800;
    height = 600;
    bpp = 8;
    anyval v;
    std::int32_t px;
    if (style_value("WIDTH", "WIDTH", v) && length_in_pixels(v, px)) width = px;
    if (style_value("HEIGHT", "HEIGHT", v) && length_in_pixels(v, px)) height = px;
    if (evl_user_function* f = find_property("BPP")) bpp = read_int(f, 8);
    if (bpp != 4) bpp = 8;
    std::int32_t image_type = 0;
    if (evl_user_function* f = find_property("IMAGE_TYPE")) image_type = read_int(f, 0);

    std::string name;
    processor->next_output_name(site->extension(image_type), name);
    int error = 0;
    std::unique_ptr<htdoc_output_file> out = processor->create_output_file(name, &error);
    if (!out) {
        printer.write("{#ERROR:CREATE_FILE:");
        printer.write(name);
        printer.write("}");
        // A file that is not there must not go out with the page's files.
        processor->output_file_failed(name, error, false);
        return;
    }
    bool ok = site->render(*out, image_type);
    // The close is checked too: a disk may fail only there.
    bool written = out->close(error);
    out.reset();
    if (!ok || !written) {
        printer.write("{#ERROR:PRINT_OBJECT}");
        // Nothing of an image the page does not show stays behind.
        processor->output_file_failed(name, written ? 0 : error, true);
        return;
    }

    char w[16], h[16];
    std::snprintf(w, sizeof w, "%d", int(width));
    std::snprintf(h, sizeof h, "%d", int(height));
    extra_attrs extras;
    for (const char* dropped :
         {"DECLARE", "CLASSID", "CODEBASE", "DATA", "TYPE", "CODETYPE", "ARCHIVE", "STANDBY", "NAME", "TABINDEX"})
        extras.add(dropped, nullptr);
    extras.add("WIDTH", w);
    extras.add("HEIGHT", h);
    extras.add("SRC", name.c_str());
    extras.add("ALT", "dynamic image");
    print_start_tag(printer, "IMG", attributes, extras.list());
}
