/*
 * Turns a draw request on a plain IUnknown into IViewObject::Draw, answering E_NOINTERFACE when
 * the object offers no view.
 */
#include "platform/com/ole.h"

HRESULT OleDraw(IUnknown* object, DWORD aspect, HDC dc, const RECT* bounds) {
    if (!object || !dc || !bounds) return E_INVALIDARG;
    com_ptr<IViewObject> view = com_query<IViewObject>(object);
    if (!view) return E_NOINTERFACE;
    RECTL r = *bounds;
    return view->Draw(aspect, -1, nullptr, nullptr, nullptr, dc, &r, nullptr, nullptr, 0);
}
