// What the operators of the language give on plain numbers and texts, and the
// rules of an element store: one definition for every runner (the tree walk,
// its fast paths, the loop code), which differ in dispatch, never in results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/anyval.h"

// The four operators whose result on two numbers is a float.
enum class evl_arith : std::uint8_t { none, add, sub, mul, div };

template <evl_arith OP>
[[gnu::always_inline]] inline double evl_arith_of(double p, double q) {
    if constexpr (OP == evl_arith::add)
        return p + q;
    else if constexpr (OP == evl_arith::sub)
        return p - q;
    else if constexpr (OP == evl_arith::mul)
        return p * q;
    else
        return p / q;
}

// op is one of the four; anything else divides, as the last case does.
[[gnu::always_inline]] inline double evl_arith_of(evl_arith op, double p, double q) {
    switch (op) {
        case evl_arith::add: return evl_arith_of<evl_arith::add>(p, q);
        case evl_arith::sub: return evl_arith_of<evl_arith::sub>(p, q);
        case evl_arith::mul: return evl_arith_of<evl_arith::mul>(p, q);
        default: return evl_arith_of<evl_arith::div>(p, q);
    }
}

// The comparisons: on two numbers (NaN operands follow IEEE: only != holds),
// or on the order of two texts.
enum class evl_compare : std::uint8_t { eq, ne, lt, le, gt, ge };

template <evl_compare OP>
[[gnu::always_inline]] inline bool evl_holds(double p, double q) {
    if constexpr (OP == evl_compare::eq)
        return p == q;
    else if constexpr (OP == evl_compare::ne)
        return p != q;
    else if constexpr (OP == evl_compare::lt)
        return p < q;
    else if constexpr (OP == evl_compare::le)
        return p <= q;
    else if constexpr (OP == evl_compare::gt)
        return p > q;
    else
        return p >= q;
}

// order is -1, 0 or 1 (see evl_text_order).
template <evl_compare OP>
[[gnu::always_inline]] inline bool evl_order_holds(int order) {
    if constexpr (OP == evl_compare::eq)
        return order == 0;
    else if constexpr (OP == evl_compare::ne)
        return order != 0;
    else if constexpr (OP == evl_compare::lt)
        return order < 0;
    else if constexpr (OP == evl_compare::le)
        return order <= 0;
    else if constexpr (OP == evl_compare::gt)
        return order > 0;
    else
        return order >= 0;
}

inline bool evl_holds(evl_compare op, double p, double q) {
    switch (op) {
        case evl_compare::eq: return evl_holds<evl_compare::eq>(p, q);
        case evl_compare::ne: return evl_holds<evl_compare::ne>(p, q);
        case evl_compare::lt: return evl_holds<evl_compare::lt>(p, q);
        case evl_compare::le: return evl_holds<evl_compare::le>(p, q);
        case evl_compare::gt: return evl_holds<evl_compare::gt>(p, q);
        default: return evl_holds<evl_compare::ge>(p, q);
    }
}

inline bool evl_order_holds(evl_compare op, int order) {
    switch (op) {
        case evl_compare::eq: return evl_order_holds<evl_compare::eq>(order);
        case evl_compare::ne: return evl_order_holds<evl_compare::ne>(order);
        case evl_compare::lt: return evl_order_holds<evl_compare::lt>(order);
        case evl_compare::le: return evl_order_holds<evl_compare::le>(order);
        case evl_compare::gt: return evl_order_holds<evl_compare::gt>(order);
        default: return evl_order_holds<evl_compare::ge>(order);
    }
}

// -1, 0 or 1: byte order up to the first NUL (strcmp compares unsigned bytes).
inline int evl_text_order(const std::string& a, const std::string& b) {
    const int c = std::strcmp(a.c_str(), b.c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The integer operators, on the integer readings of their operands (0 where
// a reading answers false). The remainder is taken unsigned; without a
// divisor (none, or 0) it is the left operand.
inline std::int32_t evl_rem(std::int32_t a, bool has_b, std::int32_t b) {
    if (has_b && b != 0) return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) % static_cast<std::uint32_t>(b));
    return a;
}
inline std::int32_t evl_shl(std::int32_t a, std::int32_t count) {
    const unsigned n = static_cast<std::uint32_t>(count) & 31u;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << n);
}
// Copies the sign bit without shifting a negative value.
inline std::int32_t evl_shr(std::int32_t a, std::int32_t count) {
    const unsigned n = static_cast<std::uint32_t>(count) & 31u;
    return a >= 0 ? a >> n : ~(~a >> n);
}
inline std::int32_t evl_negate(std::int32_t a) { return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)); }
inline std::int32_t evl_invert(std::int32_t a) { return static_cast<std::int32_t>(~static_cast<std::uint32_t>(a)); }

// A value is true when its integer reading (read_int) answers true and is not 0.
template <class ReadInt>
[[gnu::always_inline]] inline bool evl_truth(ReadInt read_int) {
    std::int32_t i;
    return read_int(i) && i != 0;
}

// The short-circuit "and" and "or": the left operand's truth decides when it
// is false for "and", true for "or", and is then the result, the right
// operand unread; else the result is the right operand's truth.
[[gnu::always_inline]] constexpr bool evl_left_decides(bool is_or, bool left) { return left == is_or; }

// An element store past the end grows the vector or string, but never to an
// index at or past the cap (an index read from data could take all memory).
template <class Elements>
inline bool evl_store_past_cap(std::size_t pos, const Elements& elements, std::size_t cap) {
    return pos >= elements.size() && pos >= cap;
}

// Whether a store at an index found its element (see evl_element_room).
enum class evl_room : std::uint8_t { made, past_cap, no_memory };

// Makes the element at pos of list exist for a store: past the end, the list
// grows (never to the cap): by one element at the end, which the store fills
// at once, or by elements of 0 up to pos, which share one zero, since padding
// is only ever replaced, never changed in place.
inline evl_room evl_element_room(anyval_imp_vector& list, std::size_t pos, std::size_t cap) {
    const std::size_t size = list.value.size();
    if (evl_store_past_cap(pos, list.value, cap)) return evl_room::past_cap;
    try {
        if (pos == size) {
            anyval_grow(list, pos + 1, nullptr);
        } else if (pos > size) {
            anyval zero = anyval_make_int(0);
            anyval_grow(list, pos + 1, zero.get());
        }
    } catch (const std::bad_alloc&) {
        return evl_room::no_memory;
    }
    return evl_room::made;
}

// The same for a byte of a text, which grows by NUL bytes.
inline evl_room evl_byte_room(anyval_imp_string& text, std::size_t pos, std::size_t cap) {
    if (evl_store_past_cap(pos, text.value, cap)) return evl_room::past_cap;
    try {
        if (pos >= text.value.size()) {
            text.value.resize(pos + 1, '\0');
            text.recount();
        }
    } catch (const std::bad_alloc&) {
        return evl_room::no_memory;
    }
    return evl_room::made;
}

// The byte that storing a value of kind type into a string element puts
// there: a number's low byte, a text's first byte, else '?'. read_int and
// text_of are asked only for the kinds they answer.
template <class ReadInt, class TextOf>
inline char evl_element_byte(anyval_type type, ReadInt read_int, TextOf text_of) {
    switch (type) {
        case anyval_type_int:
        case anyval_type_float: {
            std::int32_t b;
            if (read_int(b)) return static_cast<char>(static_cast<std::uint32_t>(b) & 0xFFu);
            return '?';
        }
        case anyval_type_string: {
            const std::string* t = text_of();
            if (t && !t->empty()) return (*t)[0];
            return '?';
        }
        default:
            return '?';
    }
}
