#include "core/stack_guard.h"

#include <pthread.h>

PW_HOT_TLS constinit thread_local std::uintptr_t t_stack_floor = ~std::uintptr_t{0};

namespace {
constexpr std::uintptr_t unknown = ~std::uintptr_t{0};
}

std::size_t stack_reserve_for(std::size_t size) noexcept {
    // An eighth, at least 256 KiB: what library code (formatting, the
    // runtime's client) needs below the last test, with room to spare; never
    // more than half of a small stack.
    std::size_t reserve = size / 8;
    if (reserve < (std::size_t{256} << 10)) reserve = std::size_t{256} << 10;
    if (reserve > size / 2) reserve = size / 2;
    return reserve;
}

bool stack_learn_floor(std::uintptr_t here) noexcept {
    if (t_stack_floor != unknown) return here > t_stack_floor;
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    bool known = false;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        known = pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0;
        pthread_attr_destroy(&attr);
    }
    if (!known) {
        // Bounds that cannot be read: assume the smallest common default
        // below the present frame.
        size = std::size_t{2} << 20;
        low = reinterpret_cast<void*>(here > size ? here - size : 0);
    }
    t_stack_floor = reinterpret_cast<std::uintptr_t>(low) + stack_reserve_for(size);
    return here > t_stack_floor;
}

std::size_t stack_room_left() noexcept {
    const std::uintptr_t here = stack_here();
    if (!stack_learn_floor(here)) return 0;
    return here - t_stack_floor;
}
