/*
 * Hosts a COM control in a hidden window and copies its picture into a BMP or PNG stream. The
 * printer owns the window, a reference to the control and a reference to the client site through
 * which the control learns its window and rectangle. Attaching comes first, then resize, then
 * render, which draws into a memory bitmap, reads it back as palette indexes with a colour table
 * and passes both to an image writer. The shared rect is the window size, the control's position
 * and the image size at once.
 */
#include "template/ocx_printer.h"

#include <cstring>
#include <memory>
#include <new>
#include <ostream>

#include "template/png_coder.h"

int image_type_or_default(int image_type) noexcept { return image_type == 0 ? image_type_png : image_type; }

// Resolves 0 just as render does, so extension and content agree: 0 gives .png and a PNG image.
const char* image_extension(int image_type) noexcept {
    return image_type_or_default(image_type) == image_type_bmp ? ".bmp" : ".png";
}

// ---------------------------------------------------------------- ocx_printer_site

HRESULT ocx_printer_site::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // Both bases derive from IUnknown, so the cast has to pick one. IUnknown is answered through
    // IOleClientSite each time, because COM compares that pointer to tell whether two interfaces
    // belong to one object.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
        *out = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite) {
        *out = static_cast<IOleInPlaceSite*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG ocx_printer_site::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG ocx_printer_site::Release() {
    // The release half publishes this thread's writes; the acquire half lets the thread that
    // reaches zero see the others' before it deletes.
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

HRESULT ocx_printer_site::SaveObject() { return E_NOTIMPL; }
HRESULT ocx_printer_site::GetMoniker(DWORD, DWORD, IUnknown**) { return E_NOTIMPL; }
HRESULT ocx_printer_site::GetContainer(IUnknown**) { return E_NOTIMPL; }
HRESULT ocx_printer_site::ShowObject() { return E_NOTIMPL; }
HRESULT ocx_printer_site::OnShowWindow(BOOL) { return E_NOTIMPL; }
HRESULT ocx_printer_site::RequestNewObjectLayout() { return E_NOTIMPL; }

HRESULT ocx_printer_site::GetWindow(HWND* out) {
    if (!out) return E_POINTER;
    *out = printer ? printer->window : nullptr;
    return S_OK;
}
HRESULT ocx_printer_site::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
HRESULT ocx_printer_site::CanInPlaceActivate() { return S_OK; }
HRESULT ocx_printer_site::OnInPlaceActivate() { return S_OK; }
HRESULT ocx_printer_site::OnUIActivate() { return E_NOTIMPL; }

HRESULT ocx_printer_site::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* position,
                                           RECT* clip, OLEINPLACEFRAMEINFO* frame_info) {
    if (frame) *frame = nullptr;
    if (doc) *doc = nullptr;
    RECT r = printer ? printer->rect : RECT{0, 0, 1, 1};
    if (position) *position = r;
    // The same rectangle as the position, so no part of the control is clipped away.
    if (clip) *clip = r;
    if (frame_info) {
        frame_info->fMDIApp = 0;
        frame_info->hwndFrame = printer ? printer->window : nullptr;
        frame_info->haccel = nullptr;
        frame_info->cAccelEntries = 0;
    }
    return S_OK;
}

HRESULT ocx_printer_site::Scroll(SIZE) { return E_NOTIMPL; }
HRESULT ocx_printer_site::OnUIDeactivate(BOOL) { return E_NOTIMPL; }
HRESULT ocx_printer_site::OnInPlaceDeactivate() { return S_OK; }
HRESULT ocx_printer_site::DiscardUndoState() { return E_NOTIMPL; }
HRESULT ocx_printer_site::DeactivateAndUndo() { return E_NOTIMPL; }
HRESULT ocx_printer_site::OnPosRectChange(const RECT*) { return E_NOTIMPL; }

// ---------------------------------------------------------------- ocx_printer

namespace {
constexpr const char* window_class = "ocx_printer_wnd_class";

LRESULT host_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, msg, wp, lp); }
}  // namespace

ocx_printer::ocx_printer() { create_window(); }

ocx_printer::~ocx_printer() {
    // The control is deactivated while its host window still exists.
    detach();
    if (window) DestroyWindow(window);
    window = nullptr;
    if (object) object->Release();
    object = nullptr;
}

void ocx_printer::create_window() {
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = host_window_proc;
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = window_class;
    // The class outlives its first window; registering it again is harmless.
    RegisterClassA(&wc);
    // Without WS_VISIBLE the window is created hidden. It starts at 1 by 1, the initial rect, and
    // takes its real size in resize.
    window = CreateWindowExA(0, window_class, "ocx_printer_wnd", 0, 0, 0, rect.right, rect.bottom, nullptr, nullptr,
                             nullptr, nullptr);
}

bool ocx_printer::attach(IUnknown* control) {
    // Drops the previous control together with its site, so each attached control gets a new site
    // object.
    detach();
    if (object) {
        object->Release();
        object = nullptr;
    }
    if (!control) return false;
    IOleObject* o = nullptr;
    if (FAILED(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&o))) || !o) return false;
    // Takes over the reference QueryInterface added; the caller keeps its own. On a later failure
    // it stays here until the next detach.
    object = o;
    if (!site) site = new (std::nothrow) ocx_printer_site(this);
    if (!site) return false;
    // Must precede the activation below, during which the control can ask the site for its window
    // and rectangles.
    if (FAILED(object->SetClientSite(site))) return false;
    MSG msg{};
    // The result is not checked: a control that declines in-place activation still counts as
    // attached, and render draws it through OleDraw.
    object->DoVerb(OLEIVERB_INPLACEACTIVATE, &msg, site, 0, window, &rect);
    return true;
}

void ocx_printer::detach() {
    if (object) {
        IOleInPlaceObject* in_place = nullptr;
        if (SUCCEEDED(object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&in_place))) &&
            in_place)
            in_place->InPlaceDeactivate();
        // in_place is a counted reference too, so the control lives at least until that is
        // released below.
        object->Release();
        object = nullptr;
        if (in_place) in_place->Release();
    }
    if (site) {
        site->Release();
        site = nullptr;
    }
}

void ocx_printer::resize(int width, int height) {
    // left and top stay 0, so right and bottom are the width and height. Sizes are not checked
    // here; render refuses those out of range.
    rect.right = width;
    rect.bottom = height;
    if (window) MoveWindow(window, 0, 0, width, height, false);
    if (object) {
        IOleInPlaceObject* in_place = nullptr;
        if (SUCCEEDED(object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&in_place))) &&
            in_place) {
            in_place->SetObjectRects(&rect, &rect);
            in_place->Release();
        }
    }
}

bool ocx_printer::render(int image_type, int bits_per_pixel, std::ostream& out) {
    image_type = image_type_or_default(image_type);
    if (image_type != image_type_bmp && image_type != image_type_png) return false;
    if (bits_per_pixel != 4 && bits_per_pixel != 8) return false;
    const int width = rect.right, height = rect.bottom;
    // A side outside 1 .. gdi_max_side would divide by zero or overflow the
    // file header; the bitmap refuses those, and more pixel memory than
    // gdi_max_bitmap_bytes.
    if (width < 1 || height < 1 || width > gdi_max_side || height > gdi_max_side) return false;
    if (!object) return false;

    BITMAPINFO info;
    std::memset(&info, 0, sizeof info);
    std::unique_ptr<std::uint8_t[]> buffer;
    HDC dc = GetDC(window);
    // Made from the window's DC, not the memory DC: a new memory DC holds a monochrome bitmap, and
    // one compatible with it would lose the colours.
    HBITMAP bitmap = dc ? CreateCompatibleBitmap(dc, width, height) : nullptr;
    HDC memory = bitmap ? CreateCompatibleDC(dc) : nullptr;
    if (memory) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (old) {
            OleDraw(object, DVASPECT_CONTENT, memory, &rect);
            // Wipes the first drawing, so the image shows only what the second one puts on the
            // button-face colour.
            FillRect(memory, &rect, GetSysColorBrush(COLOR_BTNFACE));
            OleDraw(object, DVASPECT_CONTENT, memory, &rect);
            // GetDIBits requires that the bitmap is not selected into a device context.
            SelectObject(memory, old);

            BITMAPINFOHEADER& h = info.bmiHeader;
            h.biSize = sizeof(BITMAPINFOHEADER);
            h.biWidth = width;
            // A negative height asks for rows from the top down, the order in which
            // write_png_image hands them on.
            h.biHeight = -height;
            h.biPlanes = 1;
            h.biBitCount = static_cast<GDI_WORD>(bits_per_pixel);
            h.biCompression = BI_RGB;
            // With no buffer this call only fills in the header, including biSizeImage, which
            // sizes the allocation below.
            if (GetDIBits(memory, bitmap, 0, GDI_UINT(height), nullptr, &info, DIB_RGB_COLORS) != 0 &&
                h.biSizeImage > 0 && h.biSizeImage <= gdi_max_bitmap_bytes) {
                const GDI_DWORD size = h.biSizeImage;
                buffer.reset(new (std::nothrow) std::uint8_t[size]());
                // This call fetches the pixels and the colour table. Fewer rows than asked, or a
                // changed size, drops the buffer, and the null buffer is what reports failure
                // after the cleanup.
                if (buffer && (GetDIBits(memory, bitmap, 0, GDI_UINT(height), buffer.get(), &info, DIB_RGB_COLORS) !=
                                   height ||
                               h.biSizeImage != size))
                    buffer.reset();
            }
        }
    }
    // Reached on success and failure alike; each handle is null if its step was not reached or
    // failed.
    if (memory) DeleteDC(memory);
    if (bitmap) DeleteObject(bitmap);
    if (dc) ReleaseDC(window, dc);
    if (!buffer) return false;

    if (image_type == image_type_bmp) {
        // A failed write shows only in the stream's state, which ocx_elt_site_generic::render
        // tests afterwards.
        write_bmp_image(out, info, buffer.get());
        return true;
    }
    // Bitmap rows are padded to four bytes: at 8 bits, 10 by 5 pixels take 60 bytes, so the stride
    // is 60 / 5 = 12, not 10.
    const std::size_t stride = info.bmiHeader.biSizeImage / GDI_DWORD(height);
    return write_png_image(out, width, height, bits_per_pixel, info.bmiColors, buffer.get(), stride);
}
