#include "core/rc.h"

#include <new>

namespace {

// No caller expects a factory to answer null: a heap that cannot grow
// throws, as operator new does, and the evaluation or run that asked fails.
void* heap_block(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// GCC says so by __SANITIZE_ADDRESS__, clang by __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every block goes straight back to the heap, so
// a use after release is still caught.
constexpr std::size_t pool_classes = 0;
#else
constexpr std::size_t pool_classes = 16;
#endif
constexpr std::size_t pool_granule = 16;                       // classes of 16, 32, ... 256 bytes
constexpr std::size_t pool_largest = pool_classes * pool_granule;
static_assert(pool_largest == static_malloc_allocator::pool_largest && pool_granule == static_malloc_allocator::pool_granule);
constexpr std::uint32_t pool_keep = 256;                        // blocks kept per class and thread

struct pool_block {
    pool_block* next;
};

// Trivial, so it needs no guard on access and stays usable while the thread ends.
struct pool_lists {
    pool_block* head[pool_classes ? pool_classes : 1];
    std::uint32_t count[pool_classes ? pool_classes : 1];
};
thread_local pool_lists t_lists;
thread_local std::uint64_t t_allocations = 0;
// 0: the drain below is not registered yet; 1: lists in use; 2: the thread is ending.
thread_local unsigned char t_state = 0;

void drain_lists() noexcept {
    for (std::size_t c = 0; c < pool_classes; ++c) {
        while (pool_block* b = t_lists.head[c]) {
            t_lists.head[c] = b->next;
            std::free(b);
        }
        t_lists.count[c] = 0;
    }
}

struct pool_drain {
    void touch() noexcept {}
    ~pool_drain() {
        drain_lists();
        t_state = 2;
    }
};
thread_local pool_drain t_drain;

inline std::size_t class_of(std::size_t size) noexcept { return (size + pool_granule - 1) / pool_granule - 1; }

}  // namespace

PW_HOT_TLS constinit thread_local std::int64_t t_held_bytes = 0;
PW_HOT_TLS constinit thread_local std::int64_t t_held_ceiling = INT64_MAX;

const char* held_bytes_exceeded::what() const noexcept { return "past the run's memory budget"; }

void held_bytes_over_ceiling() { throw held_bytes_exceeded(); }

held_bytes_budget::held_bytes_budget(std::size_t limit) noexcept : outer_(t_held_ceiling) {
    const std::int64_t room = limit > static_cast<std::uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<std::int64_t>(limit);
    const std::int64_t base = t_held_bytes;
    const std::int64_t ceiling = base > INT64_MAX - room ? INT64_MAX : base + room;
    if (ceiling < outer_) t_held_ceiling = ceiling;
}

std::uint64_t static_malloc_allocator::allocations() noexcept { return t_allocations; }


void* static_malloc_allocator::alloc(std::size_t size) {
    ++t_allocations;
    if (size == 0 || size > pool_largest) return heap_block(size);
    const std::size_t c = class_of(size);
    if (pool_block* b = t_lists.head[c]) {
        t_lists.head[c] = b->next;
        --t_lists.count[c];
        return b;
    }
    return heap_block((c + 1) * pool_granule);
}

void static_malloc_allocator::free_sized(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (size == 0 || size > pool_largest) {
        std::free(p);
        return;
    }
    if (t_state != 1) {
        if (t_state == 2) {
            std::free(p);
            return;
        }
        t_drain.touch();  // registers the drain at thread exit
        t_state = 1;
    }
    const std::size_t c = class_of(size);
    if (t_lists.count[c] >= pool_keep) {
        std::free(p);
        return;
    }
    auto* b = static_cast<pool_block*>(p);
    b->next = t_lists.head[c];
    t_lists.head[c] = b;
    ++t_lists.count[c];
}
