// A small control for the tests: fills the rectangles it is told to, and
// records what its container asked of it.
#pragma once

#include <cairo.h>

#include <vector>

#include "platform/com/ole.h"

inline constexpr CLSID CLSID_TestControl = guid_literal("{3F0C93E4-2A5B-4E71-9C1D-7B6A58E0D2F1}");

// Right and bottom are exclusive: {10, 20, 30, 50} fills 20 by 30 units from (10, 20).
struct test_fill {
    RECT rect;
    COLORREF color;
};

// What every test control of the process does and saw; reset by each test.
struct test_control_state {
    std::vector<test_fill> fills;  // drawn in order on every Draw
    int created = 0;
    int live = 0;
    int draws = 0;
    int activations = 0;
    int deactivations = 0;
    int object_rects = 0;
    // Last non-null rectangle from DoVerb or SetObjectRects; a null one leaves the old value.
    RECT last_rect{};
    HWND parent = nullptr;
    // Follows the latest SetClientSite call, so clearing the site makes it false again.
    bool had_site = false;

    static test_control_state& get() {
        static test_control_state s;
        return s;
    }
    // Also zeroes live: a control that survives a reset takes the count to -1 when it is
    // destroyed.
    static void reset() { get() = test_control_state{}; }
};

// Holds one counted reference to its client site, from SetClientSite until the site is replaced or
// the control is destroyed. What it sees goes to the shared state, so a test can still read it
// after the control is gone.
class test_control final : public com_object<IOleObject, IOleInPlaceObject, IViewObject> {
public:
    test_control() {
        ++test_control_state::get().created;
        ++test_control_state::get().live;
    }
    ~test_control() override {
        if (site_) site_->Release();
        --test_control_state::get().live;
    }

    HRESULT SetClientSite(IOleClientSite* site) override {
        // AddRef comes before Release so that setting the same site again cannot drop its last
        // reference.
        if (site) site->AddRef();
        if (site_) site_->Release();
        site_ = site;
        test_control_state::get().had_site = site != nullptr;
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** out) override {
        if (!out) return E_POINTER;
        *out = site_;
        if (site_) site_->AddRef();
        return S_OK;
    }
    // Works with the site passed in, not with site_. A refusal returns before anything is
    // recorded, so activations counts only successes.
    HRESULT DoVerb(LONG verb, const MSG*, IOleClientSite* site, LONG, HWND parent, const RECT* pos) override {
        if (verb != OLEIVERB_INPLACEACTIVATE || !site) return E_NOTIMPL;
        com_ptr<IOleInPlaceSite> ip = com_query<IOleInPlaceSite>(site);
        // S_FALSE is a refusal too, hence the comparison with S_OK rather than a success test.
        if (!ip || ip->CanInPlaceActivate() != S_OK) return E_FAIL;
        ip->OnInPlaceActivate();
        auto& s = test_control_state::get();
        ++s.activations;
        s.parent = parent;
        if (pos) s.last_rect = *pos;
        return S_OK;
    }

    HRESULT GetWindow(HWND* out) override {
        if (out) *out = nullptr;
        return E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override {
        ++test_control_state::get().deactivations;
        // Notifies the stored site; once that is cleared, the deactivation is counted but nobody
        // is told.
        if (site_)
            if (com_ptr<IOleInPlaceSite> ip = com_query<IOleInPlaceSite>(site_)) ip->OnInPlaceDeactivate();
        return S_OK;
    }
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(const RECT* pos, const RECT*) override {
        auto& s = test_control_state::get();
        ++s.object_rects;
        if (pos) s.last_rect = *pos;
        return S_OK;
    }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

    HRESULT Draw(DWORD aspect, LONG, void*, void*, HDC, HDC dc, const RECTL* bounds, const RECTL*, ole_continue_fn,
                 ULONG_PTR) override {
        // bounds must be present but does not move or scale the fills, which use the coordinates
        // of the cairo context.
        if (aspect != DVASPECT_CONTENT || !bounds) return E_INVALIDARG;
        cairo_t* cr = gdi_cairo(dc);
        if (!cr) return E_FAIL;
        auto& s = test_control_state::get();
        ++s.draws;
        cairo_save(cr);
        for (const test_fill& f : s.fills) {
            // cairo takes channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
            cairo_set_source_rgb(cr, RGB_RED(f.color) / 255.0, RGB_GREEN(f.color) / 255.0, RGB_BLUE(f.color) / 255.0);
            cairo_rectangle(cr, f.rect.left, f.rect.top, f.rect.right - f.rect.left, f.rect.bottom - f.rect.top);
            cairo_fill(cr);
        }
        cairo_restore(cr);
        return S_OK;
    }

private:
    IOleClientSite* site_ = nullptr;
};

inline void register_test_control() {
    com_register_class(CLSID_TestControl, [](REFIID riid, void** out) -> HRESULT {
        auto* c = new test_control;
        HRESULT hr = c->QueryInterface(riid, out);
        // Drops the creation reference, leaving the caller's from QueryInterface; if that failed,
        // the control dies here.
        c->Release();
        return hr;
    });
}
