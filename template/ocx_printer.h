// Off-screen host of one control: keeps it in-place active in a hidden window
// of its own and draws it into an image file of 4 or 8 bits per pixel.
#pragma once

#include <atomic>
#include <iosfwd>

#include "platform/com/ole.h"

// Image types of a render.
enum : int {
    image_type_bmp = 1,
    image_type_png = 3,
};

// 0 means PNG; every other value stays as it is (and only 1 and 3 render).
int image_type_or_default(int image_type) noexcept;
// ".bmp" for BMP, ".png" for every other value.
const char* image_extension(int image_type) noexcept;

class ocx_printer;

// The client site a control talks to: IOleClientSite and IOleInPlaceSite on
// one object with one count (starting at 1, the printer's reference).
class ocx_printer_site final : public IOleClientSite, public IOleInPlaceSite {
public:
    explicit ocx_printer_site(ocx_printer* p) : printer(p) {}
    ocx_printer_site(const ocx_printer_site&) = delete;
    ocx_printer_site& operator=(const ocx_printer_site&) = delete;

    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT SaveObject() override;
    HRESULT GetMoniker(DWORD assign, DWORD which, IUnknown** moniker) override;
    HRESULT GetContainer(IUnknown** container) override;
    HRESULT ShowObject() override;
    HRESULT OnShowWindow(BOOL show) override;
    HRESULT RequestNewObjectLayout() override;

    HRESULT GetWindow(HWND* out) override;
    HRESULT ContextSensitiveHelp(BOOL enter) override;
    HRESULT CanInPlaceActivate() override;
    HRESULT OnInPlaceActivate() override;
    HRESULT OnUIActivate() override;
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* position, RECT* clip,
                             OLEINPLACEFRAMEINFO* frame_info) override;
    HRESULT Scroll(SIZE extent) override;
    HRESULT OnUIDeactivate(BOOL undoable) override;
    HRESULT OnInPlaceDeactivate() override;
    HRESULT DiscardUndoState() override;
    HRESULT DeactivateAndUndo() override;
    HRESULT OnPosRectChange(const RECT* position) override;

    ocx_printer* printer;  // not owned

private:
    ~ocx_printer_site() = default;
    std::atomic<ULONG> refs_{1};
};

class ocx_printer {
public:
    ocx_printer();
    ~ocx_printer();
    ocx_printer(const ocx_printer&) = delete;
    ocx_printer& operator=(const ocx_printer&) = delete;

    // Makes the control the printer's object and activates it in place.
    bool attach(IUnknown* control);
    // Deactivates and releases the object, releases the site.
    void detach();
    void resize(int width, int height);
    // Draws the object twice (the second time on the button-face colour) and
    // writes one image file; false for a refused type, depth or size, a failed
    // pixel read or a PNG error.
    bool render(int image_type, int bits_per_pixel, std::ostream& out);

    HWND window = nullptr;
    RECT rect{0, 0, 1, 1};
    IOleObject* object = nullptr;     // one reference
    ocx_printer_site* site = nullptr;  // the creation reference

private:
    void create_window();
};
