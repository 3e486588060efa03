// The variant value: integer, float, string or vector, shared by reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/hot_tls.h"
#include "core/rc.h"

enum anyval_type : int {
    anyval_type_none = 0,
    anyval_type_int = 1,
    anyval_type_float = 2,
    anyval_type_string = 3,
    anyval_type_vector = 4,
};

class anyval_imp;
// A null anyval means no value.
using anyval = rc_ptr<anyval_imp>;
using anyval_vector = std::vector<anyval>;

class anyval_imp : public rc_object {
public:
    anyval_imp() noexcept = default;
    ~anyval_imp() override = default;

    // Values count what they hold into t_held_bytes (rc_new makes them so);
    // the deleting destructor of every kind gives the block back the same way.
    static constexpr bool rc_held_counted = true;
    static void* operator new(std::size_t size) { return static_malloc_allocator::alloc_held(size); }
    static void operator delete(void* p, std::size_t size) noexcept { static_malloc_allocator::free_held(p, size); }

    virtual void clear() {}
    virtual bool get_int(std::int32_t& out) const { out = 0; return false; }
    virtual bool get_double(double& out) const { out = 0.0; return false; }
    // The value's own bytes, or null when it is not a string.
    virtual std::string* get_string() { return nullptr; }
    // Replaces text with the value's text.
    virtual bool to_text(std::string& text) const { text.clear(); return false; }
    // The value's own elements, or null when it is not a vector.
    virtual anyval_vector* get_vector() { return nullptr; }
    virtual anyval_type type_code() const { return anyval_type_none; }
};

class anyval_imp_int : public anyval_imp {
public:
    explicit anyval_imp_int(std::int32_t v = 0) noexcept : value(v) {}
    void clear() override { value = 0; }
    bool get_int(std::int32_t& out) const override { out = value; return true; }
    bool get_double(double& out) const override { out = value; return true; }
    bool to_text(std::string& text) const override;
    anyval_type type_code() const override { return anyval_type_int; }

    std::int32_t value;
};

class anyval_imp_float : public anyval_imp {
public:
    explicit anyval_imp_float(double v = 0.0) noexcept : value(v) {}
    void clear() override { value = 0.0; }
    bool get_int(std::int32_t& out) const override;
    bool get_double(double& out) const override { out = value; return true; }
    bool to_text(std::string& text) const override;
    anyval_type type_code() const override { return anyval_type_float; }

    double value;
};

// The units in which a value counts what it holds (t_held_bytes).
inline std::uint32_t anyval_text_units(std::size_t capacity) noexcept {
    // The short text lives in the object itself.
    if (capacity < 16) return 0;
    const std::size_t units = (capacity + 16) / 16;
    return units > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(units);
}

class anyval_imp_string : public anyval_imp {
public:
    anyval_imp_string() = default;
    explicit anyval_imp_string(std::string s) : value(std::move(s)) { recount(); }
    ~anyval_imp_string() override { t_held_bytes -= std::int64_t{counted} * 16; }
    // Brings the count of what the text holds up to date, after it changed
    // in place; past the run's ceiling it throws std::bad_alloc.
    void recount() {
        const std::uint32_t units = anyval_text_units(value.capacity());
        if (units == counted) return;
        held_bytes_change((std::int64_t{units} - std::int64_t{counted}) * 16);
        counted = units;
    }
    void clear() override { value.clear(); }
    bool get_int(std::int32_t& out) const override;
    bool get_double(double& out) const override;
    std::string* get_string() override { return &value; }
    bool to_text(std::string& text) const override { text = value; return true; }
    anyval_type type_code() const override { return anyval_type_string; }

    // What the count holds for the text, in units of 16 bytes.
    std::uint32_t counted = 0;
    std::string value;
};

class anyval_imp_vector : public anyval_imp {
public:
    anyval_imp_vector() = default;
    ~anyval_imp_vector() override;
    // Brings the count of the element slots up to date, after they changed
    // in place; past the run's ceiling it throws std::bad_alloc.
    void recount() {
        const std::size_t cap = value.capacity();
        const std::uint32_t slots = cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cap);
        if (slots == counted) return;
        held_bytes_change((std::int64_t{slots} - std::int64_t{counted}) * std::int64_t{sizeof(anyval)});
        counted = slots;
    }
    void clear() override;
    bool get_int(std::int32_t& out) const override { out = static_cast<std::int32_t>(value.size()); return true; }
    bool get_double(double& out) const override { out = static_cast<double>(value.size()); return true; }
    bool to_text(std::string& text) const override;
    anyval_vector* get_vector() override { return &value; }
    anyval_type type_code() const override { return anyval_type_vector; }

    // Set while the vector waits in its thread's list of possible cycles.
    bool noted = false;
    anyval_vector value;
    // What the count holds for the element slots, in slots.
    std::uint32_t counted = 0;
};

// New values with count 1 holding their kind's empty value.
anyval_imp_int* anyval_new_int();
anyval_imp_float* anyval_new_float();
anyval_imp_string* anyval_new_string();
anyval_imp_vector* anyval_new_vector();

// Setters always make a new value: other holders of the old one keep seeing it.
void anyval_set_int(anyval& slot, std::int32_t v);
void anyval_set_float(anyval& slot, double v);
void anyval_set_string(anyval& slot, const char* text);
void anyval_set_text(anyval& slot, const char* p, std::size_t n);
void anyval_set_vector(anyval& slot, int n);

// Grows v to n elements, each new one holding fill (shared, counted once).
void anyval_grow(anyval_vector& v, std::size_t n, anyval_imp* fill);
// The same for a list value, whose count follows; growth that the run's
// budget does not allow throws std::bad_alloc before anything changes.
void anyval_grow(anyval_imp_vector& v, std::size_t n, anyval_imp* fill);

// Cycles. A vector can come to hold itself only through a store into an
// element of a vector that exists already; such a vector is noted here, and
// a collection frees the noted vectors (and what they reach) that nothing
// outside them holds any more. Collections run on the thread that made the
// stores, at points where every value in use is held by a counted reference:
// between evaluations and at the safe points of a long one.
//
// Notes container when both it and stored are vectors (only vectors hold
// further values, so only they can close a cycle). Inline: element stores
// of numbers pass it on every loop step.
void anyval_note_vector(anyval_imp_vector* container);
inline bool anyval_is_plain_vector(const anyval_imp* v) { return v && &typeid(*v) == &typeid(anyval_imp_vector); }
inline void anyval_note_store(anyval_imp* container, const anyval_imp* stored) {
    if (!anyval_is_plain_vector(stored) || !anyval_is_plain_vector(container)) return;
    auto* c = static_cast<anyval_imp_vector*>(container);
    if (!c->noted) anyval_note_vector(c);
}
// Frees every cycle of noted vectors that only its own members hold.
// Answers the number of vectors freed. Never fails: without memory for its
// scan it leaves everything as it was.
std::size_t anyval_collect_cycles() noexcept;
// A collection when enough vectors were noted since the last one that its
// cost stays proportional to the stores that asked for it.
void anyval_collect_cycles_if_due() noexcept;
// Set once that many were noted; cleared by a collection. A long evaluation
// tests it at its safe points (a loop pass, a call), where every value in use
// is held by a counted reference, so that memory follows what is reachable.
extern PW_HOT_TLS constinit thread_local bool t_collection_due;
inline void anyval_collect_at_safe_point() noexcept {
    if (t_collection_due) [[unlikely]]
        anyval_collect_cycles();
}
// Vectors noted on this thread and not yet collected.
std::size_t anyval_noted_count() noexcept;

// Convenience makers for code that builds values.
anyval anyval_make_int(std::int32_t v);
anyval anyval_make_float(double v);
anyval anyval_make_string(std::string s);

// Type code of a possibly null value.
inline anyval_type anyval_type_of(const anyval& v) { return v ? v->type_code() : anyval_type_none; }
