// The time limit of a run, on the thread that runs it. Evaluation and page
// printing count their steps (loop passes, calls, elements written) and look
// at the clock only every run_clock_interval steps, so the count costs a
// decrement; once the limit has passed, every later step is refused until the
// run's scope ends.
#pragma once

#include <chrono>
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
