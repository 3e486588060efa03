// The OLE subset that embedded controls and their sites speak: the control's
// object, in-place and view interfaces, the container's client and in-place
// sites, OleDraw and the verbs.
//
// A control implements IOleObject, IOleInPlaceObject and IViewObject; its
// container implements IOleClientSite and IOleInPlaceSite. The identifiers are
// this layer's own.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/gdi/gdi.h"

inline constexpr IID IID_IOleWindow = guid_literal("{C0A07868-0878-452D-B5EB-B69C553F3562}");
inline constexpr IID IID_IOleClientSite = guid_literal("{0640AE83-2141-48A6-9FDD-0897E3E76D53}");
inline constexpr IID IID_IOleInPlaceSite = guid_literal("{F4927DD7-AAC3-45BE-AA39-99387A328F6B}");
inline constexpr IID IID_IOleObject = guid_literal("{8F4FD857-99A5-4071-93B9-D1FFC2DA0175}");
inline constexpr IID IID_IOleInPlaceObject = guid_literal("{EDF69115-EB36-4F38-B4A0-A7DF3853FDBB}");
inline constexpr IID IID_IViewObject = guid_literal("{5571DD6E-AB06-4852-A853-63BAEFA3EA2B}");
inline constexpr IID IID_IOleInPlaceUIWindow = guid_literal("{ED7B7F56-4484-4F82-9228-9157011FC863}");
inline constexpr IID IID_IOleInPlaceFrame = guid_literal("{17532DD4-923C-4AA6-8300-BF966334D5DB}");

// Verbs and aspects.
enum : LONG {
    OLEIVERB_PRIMARY = 0,
    OLEIVERB_SHOW = -1,
    OLEIVERB_HIDE = -3,
    OLEIVERB_UIACTIVATE = -4,
    OLEIVERB_INPLACEACTIVATE = -5,
};
enum : DWORD { DVASPECT_CONTENT = 1 };

constexpr HRESULT OLE_E_BLANK = hresult_of(0x80040007u);
constexpr HRESULT OLEOBJ_E_NOVERBS = hresult_of(0x80040180u);

using HACCEL = void*;
using ULONG_PTR = std::uintptr_t;

struct OLEINPLACEFRAMEINFO {
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    HACCEL haccel;
    UINT cAccelEntries;
};

struct IOleWindow : IUnknown {
    static constexpr const IID& iid = IID_IOleWindow;
    virtual HRESULT GetWindow(HWND* out) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;

protected:
    ~IOleWindow() = default;
};

// The container's frame and document windows; this layer's containers answer
// none, so nothing beyond the window is declared.
struct IOleInPlaceUIWindow : IOleWindow {
    static constexpr const IID& iid = IID_IOleInPlaceUIWindow;

protected:
    ~IOleInPlaceUIWindow() = default;
};
struct IOleInPlaceFrame : IOleInPlaceUIWindow {
    static constexpr const IID& iid = IID_IOleInPlaceFrame;

protected:
    ~IOleInPlaceFrame() = default;
};

struct IOleClientSite : IUnknown {
    static constexpr const IID& iid = IID_IOleClientSite;
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IUnknown** moniker) = 0;
    virtual HRESULT GetContainer(IUnknown** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    ~IOleClientSite() = default;
};

struct IOleInPlaceSite : IOleWindow {
    static constexpr const IID& iid = IID_IOleInPlaceSite;
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* position,
                                     RECT* clip, OLEINPLACEFRAMEINFO* frame_info) = 0;
    virtual HRESULT Scroll(SIZE extent) = 0;
    virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    virtual HRESULT OnPosRectChange(const RECT* position) = 0;

protected:
    ~IOleInPlaceSite() = default;
};

struct IOleObject : IUnknown {
    static constexpr const IID& iid = IID_IOleObject;
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** out) = 0;
    // Activates the control in the parent window at the position (in-place
    // activation: OLEIVERB_INPLACEACTIVATE).
    virtual HRESULT DoVerb(LONG verb, const MSG* msg, IOleClientSite* site, LONG index, HWND parent,
                           const RECT* position) = 0;

protected:
    ~IOleObject() = default;
};

struct IOleInPlaceObject : IOleWindow {
    static constexpr const IID& iid = IID_IOleInPlaceObject;
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;

protected:
    ~IOleInPlaceObject() = default;
};

using ole_continue_fn = BOOL (*)(ULONG_PTR);

struct IViewObject : IUnknown {
    static constexpr const IID& iid = IID_IViewObject;
    // Draws the aspect into draw_dc within bounds (device pixels); the
    // arguments this layer never uses are passed as null or 0.
    virtual HRESULT Draw(DWORD aspect, LONG index, void* aspect_info, void* target_device, HDC target_dc,
                         HDC draw_dc, const RECTL* bounds, const RECTL* window_bounds, ole_continue_fn cont,
                         ULONG_PTR cont_arg) = 0;

protected:
    ~IViewObject() = default;
};

// Asks the object for IViewObject and has it draw the aspect into dc within
// bounds; E_INVALIDARG without object, dc or bounds.
HRESULT OleDraw(IUnknown* object, DWORD aspect, HDC dc, const RECT* bounds);
