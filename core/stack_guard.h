// The stack left to the calling thread. Walks that outside input can drive
// deep (evaluation, compilation) test it before they go deeper and fail in
// order well before the end of the stack: whatever shape the nesting takes,
// no template reaches the guard page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hot_tls.h"

// Every thread that runs templates is made with this stack (the scheduler,
// the render tool's worker); others are measured as they are.
constexpr std::size_t stack_size_for_templates = std::size_t{16} << 20;

// The lowest frame address at which a deep walk may still go one step
// deeper: the thread's stack end plus a reserve for the library code that
// runs below the last test. All ones until the thread's bounds are learned.
extern PW_HOT_TLS constinit thread_local std::uintptr_t t_stack_floor;

// Learns the calling thread's stack bounds when they are not known yet;
// then answers as stack_has_room does for the frame at here.
bool stack_learn_floor(std::uintptr_t here) noexcept;

// The stack pointer of the calling code, read without making the caller set
// up a frame of its own.
[[gnu::always_inline]] inline std::uintptr_t stack_here() noexcept {
    std::uintptr_t sp;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm volatile("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// True while the calling code's stack lies above the floor. Inline: one load
// of a thread-local and a compare, on every step of a deep walk.
[[gnu::always_inline]] inline bool stack_has_room() noexcept {
    const std::uintptr_t here = stack_here();
    if (here > t_stack_floor) [[likely]]
        return true;
    return stack_learn_floor(here);
}

// Bytes between the calling frame and the floor (0 at or below it).
std::size_t stack_room_left() noexcept;

// The reserve kept below the floor for a stack of size bytes.
std::size_t stack_reserve_for(std::size_t size) noexcept;
