#include "core/rc.h"

#include <cstdio>

void* static_malloc_allocator::alloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        // No caller expects a factory to answer null: running out of heap is fatal.
        std::fputs("pagewell: out of memory\n", stderr);
        std::abort();
    }
    return p;
}
