/*
 * Asks the X server for a lock key's light; when a step fails, the answer is false and `on` keeps
 * its value.
 */
#include "ui/key_state.h"

#include <QGuiApplication>
#include <X11/XKBlib.h>

bool read_lock_key(lock_key key, bool& on) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    const char* name = key == lock_key::caps ? "Caps Lock" : key == lock_key::num ? "Num Lock" : "Scroll Lock";
    // True asks only for an existing atom: an unknown name gives None.
    Atom atom = XInternAtom(display, name, True);
    if (atom == None) return false;
    Bool lit = False;
    if (!XkbGetNamedIndicator(display, atom, nullptr, &lit, nullptr, nullptr)) return false;
    on = lit == True;
    return true;
}
