// A kernel-style event: set, reset and waits with a time-out. The engine's
// workers wait on one of these instead of sleeping, so a stop reaches them at
// once. It is a kernel event of the platform layer, so a thread can also wait
// for it together with its messages.
#pragma once

#include <cstdint>

#include "platform/com/kernel.h"

class qvdoc_event {
public:
    // manual_reset: a set event stays set until reset; otherwise one waiter takes it.
    explicit qvdoc_event(bool manual_reset = true, bool initially_set = false);
    ~qvdoc_event();
    qvdoc_event(const qvdoc_event&) = delete;
    qvdoc_event& operator=(const qvdoc_event&) = delete;

    void set();
    void reset();
    bool is_set() const;
    // True when the event was set within the time-out.
    bool wait(std::uint32_t timeout_ms);
    // The kernel event, for waits on several objects.
    HANDLE handle() const { return h_; }

private:
    HANDLE h_;
    bool manual_;
};
