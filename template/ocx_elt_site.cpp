/*
 * Creates the COM control that an OBJECT element names and draws it into an image stream. A site
 * comes from a lock-guarded list of makers keyed by class identifier, or is the generic one when
 * none is registered. set_class must run first, because it makes the printer that create and
 * render need; create then makes the control and attaches it, and render sizes the printer from
 * the owner before drawing. Two helpers read colours and list entries out of loosely typed values.
 */
#include "template/ocx_elt_site.h"

#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "html/css.h"
#include "template/html_dyn_elt.h"

namespace {

struct site_classes {
    std::mutex lock;
    std::vector<std::pair<CLSID, ocx_site_maker>> makers;
};
// Built on the first call, so a registration made during static initialisation finds the list
// ready whatever the start order.
site_classes& classes() {
    static site_classes c;
    return c;
}

// The lock is dropped on return, before make_ocx_site calls the maker, so a maker may itself
// register a class without deadlock.
ocx_site_maker find_maker(const CLSID& id) {
    auto& c = classes();
    std::lock_guard<std::mutex> g(c.lock);
    for (const auto& m : c.makers)
        if (m.first == id) return m.second;
    return nullptr;
}

}  // namespace

void ocx_register_site_class(const CLSID& id, ocx_site_maker maker) {
    auto& c = classes();
    std::lock_guard<std::mutex> g(c.lock);
    for (auto& m : c.makers)
        if (m.first == id) {
            m.second = maker;
            return;
        }
    c.makers.emplace_back(id, maker);
}

ocx_elt_site* make_ocx_site(html_dyn_elt_ocx* owner, const CLSID& id) {
    ocx_elt_site_generic* site = nullptr;
    try {
        ocx_site_maker maker = find_maker(id);
        site = maker ? maker(owner) : new ocx_elt_site_generic(owner);
        if (site) site->set_class(id);
    } catch (const std::bad_alloc&) {
        // Holds a site when set_class runs out of memory making the printer; if the maker threw,
        // site is still null and delete does nothing.
        delete site;
        return nullptr;
    }
    return site;
}

// ---------------------------------------------------------------- generic site

ocx_elt_site_generic::~ocx_elt_site_generic() {
    // Not through the virtual slot: a derived site has released its own part already.
    ocx_elt_site_generic::release();
    if (object) object->Release();
    object = nullptr;
    printer.reset();
}

void ocx_elt_site_generic::set_class(const CLSID& id) {
    clsid = id;
    printer.reset();
    printer = std::make_unique<ocx_printer>();
}

bool ocx_elt_site_generic::create() {
    release();
    if (!printer) return false;
    if (object) {
        object->Release();
        object = nullptr;
    }
    // Only classes in the process's class registry can be made: a template
    // names a control, it never loads code.
    void* p = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IOleObject, &p)) ||
        !p)
        return false;
    object = static_cast<IOleObject*>(p);
    if (!printer->attach(object)) return false;
    return after_create();
}

void ocx_elt_site_generic::release() {
    // The printer deactivates the control while this site still holds its own reference.
    if (printer) printer->detach();
    if (object) object->Release();
    object = nullptr;
}

const char* ocx_elt_site_generic::extension(int image_type) { return printer ? image_extension(image_type) : ""; }

bool ocx_elt_site_generic::render(std::ostream& out, int image_type) {
    if (!object || !printer || !owner) return false;
    printer->resize(owner->width, owner->height);
    if (!before_render()) return false;
    if (!printer->render(image_type, owner->bpp, out)) return false;
    // Pushes buffered bytes out, so that a failed write shows in the state tested next.
    out.flush();
    return !out.bad() && !out.fail();
}

// ---------------------------------------------------------------- helpers

bool color_from_value(const anyval& value, COLORREF* out) {
    if (!value || !out) return false;
    if (value->type_code() == anyval_type_string) {
        std::string text;
        if (!value->to_text(text)) return false;
        COLORREF c;
        if (!css_parse_color(text.c_str(), &c)) return false;
        *out = c;
        return true;
    }
    std::int32_t n;
    if (!value->get_int(n)) return false;
    *out = static_cast<COLORREF>(n);
    return true;
}

anyval list_item(const anyval& value, int index) {
    if (!value) return anyval();
    anyval_vector* v = value->get_vector();
    if (!v) return value;
    if (v->empty()) return anyval();
    std::size_t n = v->size();
    // Negative indexes count from the end: with three elements, -1 gives (3 - 1) % 3 = 2 and -3
    // gives (3 - 0) % 3 = 0. Widening to long long lets the smallest int be negated without
    // overflow.
    std::size_t i = index >= 0 ? std::size_t(index) % n : (n - (std::size_t(-(long long)index) % n)) % n;
    return (*v)[i];
}
