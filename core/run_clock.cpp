/*
 * Keeps a deadline per thread and reads the clock only when the step countdown runs out.
 * run_clock_look then refills the countdown or marks the run expired, and nested scopes save the
 * outer state and put it back.
 */
#include "core/run_clock.h"

#include <limits>

PW_HOT_TLS constinit thread_local std::int32_t run_clock_countdown = std::numeric_limits<std::int32_t>::max();

namespace {
struct clock_state {
    bool active = false;
    bool expired = false;
    std::chrono::steady_clock::time_point deadline{};
};
constinit thread_local clock_state t_clock;
}  // namespace

bool run_clock_look() noexcept {
    clock_state& c = t_clock;
    if (!c.active) {
        run_clock_countdown = std::numeric_limits<std::int32_t>::max();
        return false;
    }
    if (!c.expired && std::chrono::steady_clock::now() < c.deadline) {
        run_clock_countdown = run_clock_interval;
        return false;
    }
    // Every later step comes back here and is refused at once.
    c.expired = true;
    // From 0 the next decrement gives -1, which is not above 0, so the step lands here again;
    // expired then spares the clock read.
    run_clock_countdown = 0;
    return true;
}

bool run_clock_expired() noexcept { return t_clock.active && t_clock.expired; }

run_clock_scope::run_clock_scope(std::chrono::steady_clock::duration limit) noexcept
    : was_active_(t_clock.active), was_expired_(t_clock.expired), was_deadline_(t_clock.deadline) {
    const auto now = std::chrono::steady_clock::now();
    // A limit beyond what the clock can hold is no limit.
    t_clock.deadline = limit < std::chrono::steady_clock::time_point::max() - now ? now + limit
                                                                                 : std::chrono::steady_clock::time_point::max();
    t_clock.active = true;
    t_clock.expired = false;
    run_clock_countdown = run_clock_interval;
}

run_clock_scope::~run_clock_scope() {
    t_clock.active = was_active_;
    t_clock.expired = was_expired_;
    t_clock.deadline = was_deadline_;
    // An expired outer run is refused at its next step. With no outer run, the first look after
    // this interval finds active false and restores the maximum.
    run_clock_countdown = was_expired_ ? 0 : run_clock_interval;
}
