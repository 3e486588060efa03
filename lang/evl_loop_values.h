// The loop code's values: plain numbers kept out of value objects, with the
// readings of every kind; shared by the loop code's own files only.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "core/anyval.h"
#include "core/numtext.h"
#include "lang/evl_numbers.h"

namespace evl_lc {

enum lc_op : std::uint8_t {
    op_const,
    op_ref,
    op_decl,
    op_assign,
    op_assign_at,
    op_seq,
    op_if,
    op_for,
    op_break,
    op_continue,
    op_return,
    op_neg,
    op_inv,
    op_lnot,
    op_add,
    op_sub,
    op_mul,
    op_div,
    op_rem,
    op_and,
    op_or,
    op_xor,
    op_shl,
    op_shr,
    op_index,
    op_eq,
    op_ne,
    op_lt,
    op_le,
    op_gt,
    op_ge,
    op_land,
    op_lor,
    op_call,
    // ARGS[k] with a constant k, in a function body that the loop code runs itself
    op_arg,
};

// The operators' meanings in the language's one definition (lang/evl_numbers.h).
constexpr evl_arith arith_of(lc_op op) { return static_cast<evl_arith>(op - op_add + 1); }
constexpr evl_compare compare_of(lc_op op) { return static_cast<evl_compare>(op - op_eq); }
static_assert(arith_of(op_div) == evl_arith::div && compare_of(op_ge) == evl_compare::ge);

// A value as the loop code holds it: plain numbers stay out of value objects
// (nobody can tell one number object from another: the language never
// changes a number in place), everything else is the shared object itself.
struct lc_val {
    enum tag_t : std::uint8_t { none = 0, i32 = 1, f64 = 2, obj = 3 };
    tag_t tag = none;
    std::int32_t i = 0;
    double d = 0.0;
    // The object for obj; for a number, an object holding that number when
    // one is at hand (a constant's), so storing it in a vector shares it.
    anyval o;
};

[[gnu::always_inline]] inline bool is_number(const lc_val& v) { return v.tag == lc_val::i32 || v.tag == lc_val::f64; }

// The readings of a value that is a number.
[[gnu::always_inline]] inline double num(const lc_val& v) { return v.tag == lc_val::i32 ? static_cast<double>(v.i) : v.d; }
[[gnu::always_inline]] inline std::int32_t int_of_number(const lc_val& v) {
    return v.tag == lc_val::i32 ? v.i : double_to_int32(v.d);
}

[[gnu::always_inline]] inline void set_int(lc_val& s, std::int32_t v) {
    if (s.o) s.o.reset();
    s.tag = lc_val::i32;
    s.i = v;
}

[[gnu::always_inline]] inline void set_float(lc_val& s, double v) {
    if (s.o) s.o.reset();
    s.tag = lc_val::f64;
    s.d = v;
}

// dst takes src's value; a number is taken without its object.
[[gnu::always_inline]] inline void put(lc_val& dst, const lc_val& src) {
    if (&dst == &src) return;
    dst.tag = src.tag;
    dst.i = src.i;
    dst.d = src.d;
    if (src.tag == lc_val::obj) {
        if (dst.o.get() != src.o.get()) dst.o = src.o;
    } else if (dst.o) {
        dst.o.reset();
    }
}

// The value of an object as the loop code holds it.
inline void load(lc_val& dst, const anyval& v) {
    anyval_imp* p = v.get();
    if (!p) {
        dst.tag = lc_val::none;
        dst.o.reset();
        return;
    }
    const std::type_info* t = &typeid(*p);
    if (t == &typeid(anyval_imp_int)) {
        dst.tag = lc_val::i32;
        dst.i = static_cast<anyval_imp_int*>(p)->value;
        dst.o = v;
    } else if (t == &typeid(anyval_imp_float)) {
        dst.tag = lc_val::f64;
        dst.d = static_cast<anyval_imp_float*>(p)->value;
        dst.o = v;
    } else {
        dst.tag = lc_val::obj;
        dst.o = v;
    }
}

// Writes the number into a plain number object of the same kind; false
// when the kinds differ. The caller knows that nobody else can see it change.
inline bool rewrite_number(anyval_imp* p, const lc_val& v) {
    const std::type_info* t = &typeid(*p);
    if (v.tag == lc_val::i32 && t == &typeid(anyval_imp_int)) {
        static_cast<anyval_imp_int*>(p)->value = v.i;
        return true;
    }
    if (v.tag == lc_val::f64 && t == &typeid(anyval_imp_float)) {
        static_cast<anyval_imp_float*>(p)->value = v.d;
        return true;
    }
    return false;
}

// An object for the value; reuse is rewritten in place when only its holder
// can see it and it is a number of the same kind.
inline anyval make_object(const lc_val& v, anyval* reuse) {
    if (v.tag == lc_val::obj || v.o) return v.o;
    if (reuse && *reuse && (*reuse)->ref_count() == 1 && rewrite_number(reuse->get(), v)) return *reuse;
    if (v.tag == lc_val::i32) return anyval_make_int(v.i);
    if (v.tag == lc_val::f64) return anyval_make_float(v.d);
    return anyval();
}

// The readings of the value kinds.
[[gnu::always_inline]] inline bool rd_int(const lc_val& v, std::int32_t& out) {
    switch (v.tag) {
        case lc_val::i32:
            out = v.i;
            return true;
        case lc_val::f64:
            out = double_to_int32(v.d);
            return true;
        case lc_val::obj:
            return v.o->get_int(out);
        default:
            out = 0;
            return false;
    }
}

inline bool rd_double(const lc_val& v, double& out) {
    switch (v.tag) {
        case lc_val::i32:
            out = v.i;
            return true;
        case lc_val::f64:
            out = v.d;
            return true;
        case lc_val::obj:
            return v.o->get_double(out);
        default:
            out = 0.0;
            return false;
    }
}

inline std::int32_t int_or_zero(const lc_val& v) {
    std::int32_t i;
    return rd_int(v, i) ? i : 0;
}

[[gnu::always_inline]] inline bool truth(const lc_val& v) {
    return evl_truth([&v](std::int32_t& i) { return rd_int(v, i); });
}

// The plain kinds are told apart without a virtual call.
inline std::string* string_of(const lc_val& v) {
    if (v.tag != lc_val::obj) return nullptr;
    anyval_imp* p = v.o.get();
    if (&typeid(*p) == &typeid(anyval_imp_string)) return &static_cast<anyval_imp_string*>(p)->value;
    if (&typeid(*p) == &typeid(anyval_imp_vector)) return nullptr;
    return p->get_string();
}
inline anyval_vector* vector_of(const lc_val& v) {
    if (v.tag != lc_val::obj) return nullptr;
    anyval_imp* p = v.o.get();
    if (&typeid(*p) == &typeid(anyval_imp_vector)) return &static_cast<anyval_imp_vector*>(p)->value;
    if (&typeid(*p) == &typeid(anyval_imp_string)) return nullptr;
    return p->get_vector();
}

inline anyval_type type_of(const lc_val& v) {
    switch (v.tag) {
        case lc_val::i32:
            return anyval_type_int;
        case lc_val::f64:
            return anyval_type_float;
        case lc_val::obj:
            return v.o->type_code();
        default:
            return anyval_type_none;
    }
}

inline bool is_plain_string(const anyval_imp* p) { return p && &typeid(*p) == &typeid(anyval_imp_string); }

}  // namespace evl_lc

// The loop code's files see these names as their own.
using namespace evl_lc;
