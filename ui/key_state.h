// The state of the lock keys, which the status bar shows as CAP, NUM and SCRL.
#pragma once

enum class lock_key { caps, num, scroll };

// True when the platform can tell the key's state, and then its state in `on`.
// On X11 it asks the keyboard extension for the key's light; other platforms
// (Wayland, the offscreen one) cannot tell.
bool read_lock_key(lock_key key, bool& on);
