// The sites of the controls that OBJECT elements name: one per element, made
// for its class identifier, creating the control through the class registry
// and drawing it off-screen into the element's image files.
#pragma once

#include <iosfwd>
#include <memory>

#include "core/anyval.h"
#include "platform/com/ole.h"
#include "template/ocx_printer.h"

class html_dyn_elt_ocx;

class ocx_elt_site {
public:
    virtual ~ocx_elt_site() = default;
    virtual bool create() = 0;
    virtual void release() = 0;
    virtual bool render(std::ostream& out, int image_type) = 0;
    virtual const char* extension(int image_type) = 0;
};

// Any control, drawn as it comes.
class ocx_elt_site_generic : public ocx_elt_site {
public:
    explicit ocx_elt_site_generic(html_dyn_elt_ocx* owner) : owner(owner) {}
    ~ocx_elt_site_generic() override;
    ocx_elt_site_generic(const ocx_elt_site_generic&) = delete;
    ocx_elt_site_generic& operator=(const ocx_elt_site_generic&) = delete;

    // Keeps the identifier and makes a new printer (the old one goes).
    void set_class(const CLSID& id);

    bool create() override;
    void release() override;
    bool render(std::ostream& out, int image_type) override;
    const char* extension(int image_type) override;
    // After the control is created and attached; before every drawing.
    virtual bool after_create() { return true; }
    virtual bool before_render() { return true; }

    html_dyn_elt_ocx* owner;  // not owned
    CLSID clsid{};
    std::unique_ptr<ocx_printer> printer;
    IOleObject* object = nullptr;  // one reference
};

// Site classes of their own for particular controls, by class identifier (a
// runtime registers its trend control's here); every other control gets the
// generic site.
using ocx_site_maker = ocx_elt_site_generic* (*)(html_dyn_elt_ocx* owner);
void ocx_register_site_class(const CLSID& id, ocx_site_maker maker);

// The site for a class identifier, its printer made; null when out of memory.
ocx_elt_site* make_ocx_site(html_dyn_elt_ocx* owner, const CLSID& id);

// A text through css_parse_color, any other value by its integer reading; out
// is written only on success.
bool color_from_value(const anyval& value, COLORREF* out);
// A vector's element at index modulo its length (null when empty); any other
// value serves every index; null stays null.
anyval list_item(const anyval& value, int index);
