// What every function handler of the general tables needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <typeinfo>

#include "core/anyval.h"
#include "core/run_clock.h"
#include "lang/evl_expr.h"
#include "lang/evl_xfn.h"

// The arguments of a frame; none when it has no argument vector.
struct xfn_args {
    explicit xfn_args(const evl_call_frame* frame) : v(vector_of(frame->args.get())) {}
    // The plain vector, told apart without a virtual call.
    static anyval_vector* vector_of(anyval_imp* a) {
        if (!a) return nullptr;
        if (&typeid(*a) == &typeid(anyval_imp_vector)) return &static_cast<anyval_imp_vector*>(a)->value;
        return a->get_vector();
    }
    std::size_t size() const { return v ? v->size() : 0; }
    // Argument i, or null when it is missing or null.
    anyval_imp* operator[](std::size_t i) const { return v && i < v->size() ? (*v)[i].get() : nullptr; }
    const anyval& at(std::size_t i) const { return (*v)[i]; }

    anyval_vector* v;
};

// Fails with a text (written only when the frame takes one).
inline bool xfn_fail(evl_call_frame* frame, const char* text) {
    if (frame->error) frame->error->assign(text);
    return false;
}

inline bool xfn_done(evl_call_frame* frame, anyval result) {
    frame->result = std::move(result);
    frame->stamp = 0;
    return true;
}

// Work that a call does in one piece (a copy of a long text or list, say):
// passed to the run's countdown before it is done. True when the run is past
// its time limit, and the call should fail with xfn_time_spent.
inline bool xfn_work_spent(std::size_t elements, std::size_t bytes) noexcept {
    return run_clock_spent(elements / run_clock_elements_per_step + bytes / run_clock_bytes_per_step);
}
inline bool xfn_time_spent(evl_call_frame* frame) { return xfn_fail(frame, evl_time_spent_text); }
// A walk of a long list passes its elements to the countdown this many at a
// time.
inline constexpr std::size_t xfn_walk_piece = 256;

inline bool xfn_done_int(evl_call_frame* frame, std::int32_t v) { return xfn_done(frame, frame->new_int(v)); }
inline bool xfn_done_float(evl_call_frame* frame, double v) { return xfn_done(frame, frame->new_float(v)); }

// A row of a general table: its handler with the hooks every such row shares.
constexpr evl_xfn_row xfn_row(const char* name, bool (*handler)(void*, evl_call_frame*)) {
    return {name, {evl_xfn_no_release, evl_xfn_always_valid, handler}};
}
