// Reference-counted shared objects and the intrusive pointer that holds them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "core/hot_tls.h"

// Memory for shared objects comes from the C heap; the last release gives it back.
// Small blocks that come back are kept on a free list of the releasing thread,
// by size, for the next object of that size: evaluation makes and drops small
// values at a high rate. Every block is one malloc block of its class size, so
// a block may come back on any thread, and free() takes any of them.
struct static_malloc_allocator {
    static void* alloc(std::size_t size);
    static void free(void* p) noexcept { std::free(p); }
    // Gives back a block that alloc made for size bytes.
    static void free_sized(void* p, std::size_t size) noexcept;
    // The same for the blocks of values, which count into t_held_bytes.
    // Inline (below): values are made and dropped on most steps.
    static void* alloc_held(std::size_t size);
    static void free_held(void* p, std::size_t size) noexcept;
    // The bytes of the block that alloc makes for size bytes.
    static constexpr std::size_t block_bytes(std::size_t size) noexcept {
        return size == 0 || size > pool_largest ? size : (size + pool_granule - 1) / pool_granule * pool_granule;
    }
    // Small blocks come in classes of 16, 32, ... 256 bytes; under the
    // address sanitizer every block goes straight back to the heap.
    static constexpr std::size_t pool_granule = 16;
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t pool_largest = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr std::size_t pool_largest = 0;
#else
    static constexpr std::size_t pool_largest = 256;
#endif
#else
    static constexpr std::size_t pool_largest = 256;
#endif
    // How many blocks alloc handed out on the calling thread so far (for
    // benchmarks that count allocations per step).
    static std::uint64_t allocations() noexcept;
};

// What the values made on a thread hold, in bytes: their blocks, and their
// texts and element slots as they grow and shrink. A run sets
// a ceiling above the count at its start; a block or a growth that would
// pass it throws std::bad_alloc, as a heap that cannot grow does, so the
// evaluation or run that asked fails and the process goes on. No ceiling
// (the largest count) outside runs.
extern PW_HOT_TLS constinit thread_local std::int64_t t_held_bytes;
extern PW_HOT_TLS constinit thread_local std::int64_t t_held_ceiling;
// What growth past the ceiling throws: a std::bad_alloc, which a caller that
// must tell the run's budget from the heap's end can catch by itself.
struct held_bytes_exceeded : std::bad_alloc {
    const char* what() const noexcept override;
};
[[noreturn]] void held_bytes_over_ceiling();
// True when bytes more stay within the ceiling.
inline bool held_bytes_allow(std::size_t bytes) noexcept {
    return t_held_bytes <= t_held_ceiling &&
           bytes <= static_cast<std::uint64_t>(t_held_ceiling - t_held_bytes);
}
// Counts a change of what a value holds. Growth past the ceiling throws and
// is not counted (the value gives back only what it counted).
inline void held_bytes_change(std::int64_t delta) {
    if (delta > 0 && !held_bytes_allow(static_cast<std::size_t>(delta))) [[unlikely]]
        held_bytes_over_ceiling();
    t_held_bytes += delta;
}
inline void* static_malloc_allocator::alloc_held(std::size_t size) {
    const auto bytes = static_cast<std::int64_t>(block_bytes(size));
    if (t_held_bytes + bytes > t_held_ceiling) [[unlikely]]
        held_bytes_over_ceiling();
    void* p = alloc(size);
    t_held_bytes += bytes;
    return p;
}

inline void static_malloc_allocator::free_held(void* p, std::size_t size) noexcept {
    if (!p) return;
    t_held_bytes -= static_cast<std::int64_t>(block_bytes(size));
    free_sized(p, size);
}

// Bytes held by something other than a value (what a run builds from its
// template: the parsed page, its directives' texts), counted with the values
// for as long as the charge lives.
class held_bytes_charge {
public:
    held_bytes_charge() noexcept = default;
    ~held_bytes_charge() { t_held_bytes -= bytes_; }
    held_bytes_charge(const held_bytes_charge&) = delete;
    held_bytes_charge& operator=(const held_bytes_charge&) = delete;

    // n bytes more; past the ceiling it throws and counts nothing.
    void add(std::size_t n) {
        held_bytes_change(static_cast<std::int64_t>(n));
        bytes_ += static_cast<std::int64_t>(n);
    }
    // Takes over what other holds.
    void add_from(held_bytes_charge& other) noexcept {
        bytes_ += other.bytes_;
        other.bytes_ = 0;
    }
    // Gives back what the charge holds.
    void drop() noexcept {
        t_held_bytes -= bytes_;
        bytes_ = 0;
    }
    std::int64_t bytes() const noexcept { return bytes_; }

private:
    std::int64_t bytes_ = 0;
};

// A run's budget on the calling thread, for its scope: at most limit bytes
// more than the count held at its start. Scopes nest; the inner one may only
// lower the ceiling.
class held_bytes_budget {
public:
    explicit held_bytes_budget(std::size_t limit) noexcept;
    ~held_bytes_budget() { t_held_ceiling = outer_; }
    held_bytes_budget(const held_bytes_budget&) = delete;
    held_bytes_budget& operator=(const held_bytes_budget&) = delete;

private:
    std::int64_t outer_;
};

template <class Alloc>
struct virtual_object_base {
    virtual ~virtual_object_base() = default;
    // The virtual destructor's deleting entry passes the size of the most
    // derived class, so the block goes back to the list it came from.
    static void* operator new(std::size_t size) { return Alloc::alloc(size); }
    static void operator delete(void* p, std::size_t size) noexcept { Alloc::free_sized(p, size); }
};

inline std::int32_t rc_atomic_increment(std::atomic<std::int32_t>& count) noexcept {
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

inline std::int32_t rc_atomic_decrement(std::atomic<std::int32_t>& count) noexcept {
    return count.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

template <class Base>
struct dynamic_object;

template <class Alloc>
struct rc_object_base : virtual_object_base<Alloc> {
    rc_object_base() noexcept : count(1) {}
    rc_object_base(const rc_object_base&) = delete;
    rc_object_base& operator=(const rc_object_base&) = delete;

    void add_ref() noexcept { rc_atomic_increment(count); }
    // Drops one reference; the one that brings the count to 0 destroys the object.
    std::int32_t release() noexcept;
    std::int32_t ref_count() const noexcept { return count.load(std::memory_order_relaxed); }

    std::atomic<std::int32_t> count;
};

template <class Base>
struct dynamic_object : Base {
    using allocator = static_malloc_allocator;
    // Runs the destructor and gives the memory back to the heap it came from.
    static void destroy(dynamic_object* obj) noexcept {
        if (!obj) return;
        delete obj;
    }
};

template <class Alloc>
inline std::int32_t rc_object_base<Alloc>::release() noexcept {
    std::int32_t n = rc_atomic_decrement(count);
    if (n == 0)
        dynamic_object<rc_object_base<Alloc>>::destroy(static_cast<dynamic_object<rc_object_base<Alloc>>*>(this));
    return n;
}

// The one root of every shared class.
using rc_object = dynamic_object<rc_object_base<static_malloc_allocator>>;

// A class whose objects count into t_held_bytes says so (the values).
template <class T>
concept rc_held_counted = T::rc_held_counted;

// The factory of every shared class: exactly the object's size from the heap,
// the caller receives the creation reference (count 1).
template <class T, class... Args>
T* rc_new(Args&&... args) {
    static_assert(std::is_base_of_v<rc_object, T>, "shared classes derive from rc_object");
    constexpr bool held = rc_held_counted<T>;
    void* mem = held ? static_malloc_allocator::alloc_held(sizeof(T)) : static_malloc_allocator::alloc(sizeof(T));
    try {
        return ::new (mem) T(std::forward<Args>(args)...);
    } catch (...) {
        if (held)
            static_malloc_allocator::free_held(mem, sizeof(T));
        else
            static_malloc_allocator::free_sized(mem, sizeof(T));
        throw;
    }
}

template <class T>
class rc_ptr {
public:
    using element_type = T;

    rc_ptr() noexcept = default;
    rc_ptr(std::nullptr_t) noexcept {}
    rc_ptr(const rc_ptr& o) noexcept : p_(o.p_) { if (p_) p_->add_ref(); }
    rc_ptr(rc_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    rc_ptr(const rc_ptr<U>& o) noexcept : p_(o.get()) { if (p_) p_->add_ref(); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    rc_ptr(rc_ptr<U>&& o) noexcept : p_(o.detach()) {}
    ~rc_ptr() { reset(); }

    // Takes the creation reference of a fresh object.
    static rc_ptr adopt(T* fresh) noexcept { rc_ptr r; r.p_ = fresh; return r; }
    // Shares an object somebody else holds.
    static rc_ptr share(T* held) noexcept { rc_ptr r; r.assign(held); return r; }

    // The new reference is taken before the old one is released, so an object
    // reachable only through the old one survives.
    void assign(T* q) noexcept {
        if (q) q->add_ref();
        T* old = p_;
        p_ = q;
        if (old) old->release();
    }
    void attach(T* fresh) noexcept {
        T* old = p_;
        p_ = fresh;
        if (old) old->release();
    }
    void reset() noexcept {
        T* old = p_;
        p_ = nullptr;
        if (old) old->release();
    }
    // For a member known to hold an object.
    void release_held() noexcept {
        T* old = p_;
        p_ = nullptr;
        old->release();
    }
    // Gives up the reference without releasing it.
    T* detach() noexcept { T* q = p_; p_ = nullptr; return q; }

    rc_ptr& operator=(const rc_ptr& o) noexcept { assign(o.p_); return *this; }
    rc_ptr& operator=(rc_ptr&& o) noexcept {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            if (old) old->release();
        }
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    rc_ptr& operator=(const rc_ptr<U>& o) noexcept { assign(o.get()); return *this; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    rc_ptr& operator=(rc_ptr<U>&& o) noexcept { attach(o.detach()); return *this; }
    rc_ptr& operator=(std::nullptr_t) noexcept { reset(); return *this; }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const rc_ptr& o) const noexcept { return p_ == o.p_; }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
    void swap(rc_ptr& o) noexcept { std::swap(p_, o.p_); }

private:
    T* p_ = nullptr;
};

// Makes a shared object and holds its creation reference.
template <class T, class... Args>
rc_ptr<T> rc_make(Args&&... args) {
    return rc_ptr<T>::adopt(rc_new<T>(std::forward<Args>(args)...));
}
