#include "server/event.h"

qvdoc_event::qvdoc_event(bool manual_reset, bool initially_set)
    : h_(CreateEvent(nullptr, manual_reset, initially_set, nullptr)), manual_(manual_reset) {}

qvdoc_event::~qvdoc_event() { CloseHandle(h_); }

void qvdoc_event::set() { SetEvent(h_); }

void qvdoc_event::reset() { ResetEvent(h_); }

bool qvdoc_event::is_set() const {
    if (WaitForSingleObject(h_, 0) != WAIT_OBJECT_0) return false;
    // Looking must not take an auto-reset event away from its waiter.
    if (!manual_) SetEvent(h_);
    return true;
}

// The kernel's waits run on the steady clock, so a change of the wall clock
// neither shortens nor stretches them.
bool qvdoc_event::wait(std::uint32_t timeout_ms) { return WaitForSingleObject(h_, timeout_ms) == WAIT_OBJECT_0; }
