// A kernel-style event: set, reset and waits with a time-out. The engine's
// workers wait on one of these instead of sleeping, so a stop reaches them at
// once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class qvdoc_event {
public:
    // manual_reset: a set event stays set until reset; otherwise one waiter takes it.
    explicit qvdoc_event(bool manual_reset = true, bool initially_set = false)
        : manual_(manual_reset), set_(initially_set) {}
    qvdoc_event(const qvdoc_event&) = delete;
    qvdoc_event& operator=(const qvdoc_event&) = delete;

    void set();
    void reset();
    bool is_set() const;
    // True when the event was set within the time-out.
    bool wait(std::uint32_t timeout_ms);

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool manual_;
    bool set_;
};
