// The time limit of a run, on the thread that runs it. Evaluation and page
// printing count their steps (loop passes, calls, elements written) and look
// at the clock only every run_clock_interval steps, so the count costs a
// decrement; once the limit has passed, every later step is refused until the
// run's scope ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/hot_tls.h"

inline constexpr std::int32_t run_clock_interval = 4096;

// Steps left before the next look at the clock.
extern PW_HOT_TLS constinit thread_local std::int32_t run_clock_countdown;

// The look at the clock that run_clock_spent makes every run_clock_interval steps.
bool run_clock_look() noexcept;

// One step: true when the run on this thread is past its time limit.
inline bool run_clock_spent() noexcept {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    // One decrement in place that sets the flags the test reads: the compiler
    // would load, subtract, store and test.
    bool left;
    asm("decl %0" : "+m"(run_clock_countdown), "=@ccg"(left));
    if (left) [[likely]]
        return false;
#else
    if (--run_clock_countdown > 0) [[likely]]
        return false;
#endif
    return run_clock_look();
}

// A call whose work grows with its arguments (a walk of a list, a search or
// a copy of a long text) passes its work to the same countdown, in steps of
// this many elements or bytes, so that the clock is read about as often in
// it as in a loop of short steps.
inline constexpr std::size_t run_clock_elements_per_step = 16;
inline constexpr std::size_t run_clock_bytes_per_step = 1024;

// Many steps at once: true when the run on this thread is past its time
// limit. Work of more steps than are left reads the clock now.
inline bool run_clock_spent(std::size_t steps) noexcept {
    if (static_cast<std::int64_t>(steps) < run_clock_countdown) [[likely]] {
        run_clock_countdown -= static_cast<std::int32_t>(steps);
        return false;
    }
    return run_clock_look();
}

// The work of one long call as it goes: elements and bytes add up and reach
// the countdown a batch at a time, so that counting costs an addition.
class run_clock_meter {
public:
    // n elements more; true once the run is past its limit (and from then
    // on), when the call should stop.
    bool elements(std::size_t n) noexcept { return bytes(n * element_bytes); }
    // n bytes more scanned, compared or copied.
    bool bytes(std::size_t n) noexcept {
        pending_ += n;
        if (pending_ < batch) [[likely]]
            return spent_;
        const std::size_t steps = pending_ / run_clock_bytes_per_step;
        pending_ %= run_clock_bytes_per_step;
        if (run_clock_spent(steps)) spent_ = true;
        return spent_;
    }
    bool spent() const noexcept { return spent_; }

private:
    static constexpr std::size_t element_bytes = run_clock_bytes_per_step / run_clock_elements_per_step;
    static constexpr std::size_t batch = 64 * run_clock_bytes_per_step;
    std::size_t pending_ = 0;
    bool spent_ = false;
};

// A step that costs far more than most (an image drawn, a file read): the
// clock is read now.
inline bool run_clock_spent_now() noexcept { return run_clock_look(); }

// True once a step of the run on this thread was refused.
bool run_clock_expired() noexcept;

// The time limit of the run on this thread while the scope lives; an
// enclosing scope's limit comes back when it ends.
class run_clock_scope {
public:
    explicit run_clock_scope(std::chrono::steady_clock::duration limit) noexcept;
    ~run_clock_scope();
    run_clock_scope(const run_clock_scope&) = delete;
    run_clock_scope& operator=(const run_clock_scope&) = delete;

private:
    bool was_active_;
    bool was_expired_;
    std::chrono::steady_clock::time_point was_deadline_;
};
