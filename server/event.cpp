#include "server/event.h"

void qvdoc_event::set() {
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
    }
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void qvdoc_event::reset() {
    std::lock_guard<std::mutex> g(m_);
    set_ = false;
}

bool qvdoc_event::is_set() const {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

bool qvdoc_event::wait(std::uint32_t timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    // The steady clock, so a change of the wall clock neither shortens nor stretches a wait.
    bool ok = cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
    if (ok && !manual_) set_ = false;
    return ok;
}
