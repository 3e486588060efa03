// The loop code, loops and stores: the loop runner with its counting step,
// condition and bodies of stores run in line (the sieve's shape), and the
// plain, element and fused stores.
#include "lang/evl_loop_code.h"

#include <cstdint>
#include <new>
#include <string>
#include <typeinfo>

#include "lang/evl_loop_code_parts.h"

// The number path of a store's own code, run in line by a loop body: false
// when it does not apply, and then nothing was changed.
inline bool evl_loop_code::quick_store(const lc_node& s, std::int32_t k) {
    if (s.quick == quick_element) return store_direct(s, k);
    const lc_val& x = *s.pa;
    const lc_val& y = *s.pb;
    if (!is_number(x) || !is_number(y) || flag[static_cast<std::size_t>(s.ka)]) return false;
    const double z = evl_arith_of(static_cast<evl_arith>(s.quick - quick_add + 1), num(x), num(y));
    set_float(slot[static_cast<std::size_t>(s.ka)], z);
    flag[static_cast<std::size_t>(s.ka)] = s.clears_value ? 0 : 1;
    set_float(reg[static_cast<std::size_t>(s.reg)], z);
    store(s);
    return true;
}

// A break or continue that reached its loop: taken, and true for a break.
inline bool take_jump(evl_unwind& u) noexcept {
    const std::int32_t code = u.loop_break.code;
    u = evl_unwind{};
    return code == 2;
}

// A loop. With OP a comparison, the condition compares two reads or
// constants and is tested here on slots fixed for the run; with op_const it
// is any node (or none). A counting step runs here too. With STORES the body
// is a list of stores (stores_body). With COLLECTS each pass is a safe point
// of the cycle collector (may_note).
template <lc_op OP, bool STORES, bool COLLECTS>
const lc_val* evl_loop_code::run_loop(std::int32_t n) {
    constexpr bool direct = OP != op_const;
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    std::uint16_t* const F = flag.data();
    F[n] = 0;
    bool all = true;
    const std::int32_t init = kid(nd, 0), cond = kid(nd, 1), step = kid(nd, 2), body = kid(nd, 3);
    if (init >= 0) {
        if (!ev(init)) return nullptr;
        if (!F[init]) all = false;
    }
    const lc_val* x = nullptr;
    const lc_val* y = nullptr;
    lc_val* test = nullptr;
    if constexpr (direct) {
        test = &slot[static_cast<std::size_t>(cond)];
        const lc_node& cn = nodes[static_cast<std::size_t>(cond)];
        x = cn.ra >= 0 ? &reg[static_cast<std::size_t>(cn.ra)] : &slot[static_cast<std::size_t>(cn.ka)];
        y = cn.rb >= 0 ? &reg[static_cast<std::size_t>(cn.rb)] : &slot[static_cast<std::size_t>(cn.kb)];
    }
    const bool counting = nd.counting;
    const lc_node& sn = nodes[static_cast<std::size_t>(counting ? step : n)];
    lc_val* const v = counting ? &reg[static_cast<std::size_t>(sn.reg)] : nullptr;
    const double by = nd.step_by;
    const std::int32_t* const stores = STORES ? kids.data() + nd.body_first : nullptr;
    const std::int32_t* const stores_end = STORES ? stores + nd.body_count : nullptr;
    evl_unwind& u = evl_pending_unwind();
    for (;;) {
        if (const char* refused = evl_step_refused()) [[unlikely]]
            return fail(refused);
        if constexpr (COLLECTS) anyval_collect_at_safe_point();
        if (cond >= 0) {
            const lc_val* c;
            if (direct && !F[cond] && is_number(*x) && is_number(*y)) {
                lc_val pass;
                on_numbers<OP>(pass, *x, *y);
                set_int(*test, pass.i);
                F[cond] = 1;
                c = test;
            } else {
                c = ev(cond);
                if (!c) goto interrupted;
                if (!F[cond]) all = false;
            }
            if (!truth(*c)) break;
        }
        if constexpr (STORES) {
            F[body] = 0;
            for (const std::int32_t* k = stores; k != stores_end; ++k) {
                const lc_node& s = nodes[static_cast<std::size_t>(*k)];
                if (s.quick && quick_store(s, *k)) continue;
                if (!s.fn(*this, *k)) goto interrupted;
            }
            all = false;
        } else {
            if (!ev(body)) goto interrupted;
            if (!F[body]) all = false;
        }
        goto stepping;
    interrupted:
        if (u.kind != evl_unwind::loop) return nullptr;
        if (take_jump(u)) break;
    stepping:
        if (step < 0) continue;
        if (counting && is_number(*v)) {
            // The step's own store clears the flag of its "+", so only the
            // variable needs the new value.
            set_float(*v, evl_arith_of<evl_arith::add>(num(*v), by));
            store(sn);
            if (sn.clears_value) F[sn.ka] = 0;
            all = false;  // a store's flag is always clear
            continue;
        }
        if (!ev(step)) return nullptr;
        if (!F[step]) all = false;
    }
    lc_val& self = slot[static_cast<std::size_t>(n)];
    set_int(self, 0);
    F[n] = all ? 1 : 0;
    return &self;
}

inline const lc_val* evl_loop_code::run_for(std::int32_t n) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    if (!nd.cond_direct) return run_loop_of<op_const>(n);
    switch (nodes[static_cast<std::size_t>(kid(nd, 1))].op) {
        case op_eq: return run_loop_of<op_eq>(n);
        case op_ne: return run_loop_of<op_ne>(n);
        case op_lt: return run_loop_of<op_lt>(n);
        case op_le: return run_loop_of<op_le>(n);
        case op_gt: return run_loop_of<op_gt>(n);
        default: return run_loop_of<op_ge>(n);
    }
}

inline const lc_val* evl_loop_code::assign_at(std::int32_t n) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    if (nd.element_direct && store_direct(nd, n)) return &reg[static_cast<std::size_t>(nd.reg)];
    return store_element(n);
}

// v[i] = x with x and i reads or constants, into an element that is already
// there: no operand runs anything, so nothing is held. False when it does not
// apply, and then nothing was changed.
inline bool evl_loop_code::store_direct(const lc_node& nd, std::int32_t n) {
    {
        const lc_val& v = *nd.pa;
        const lc_val& x = *nd.pb;
        lc_val& h = reg[static_cast<std::size_t>(nd.reg)];
        if (v.tag != lc_val::none && h.tag == lc_val::obj && is_number(x) && (v.tag == lc_val::obj || v.o) &&
            &typeid(*h.o) == &typeid(anyval_imp_vector)) {
            const std::int32_t i = int_of_number(x);
            anyval_vector& vec = static_cast<anyval_imp_vector*>(h.o.get())->value;
            if (i >= 0 && static_cast<std::size_t>(i) < vec.size()) {
                // Stores that step through a vector by a steady stride wait
                // on memory; the element a few steps ahead is fetched now.
                std::int32_t& last = last_index[static_cast<std::size_t>(n)];
                const std::int64_t ahead = static_cast<std::int64_t>(i) + 8 * (static_cast<std::int64_t>(i) - last);
                last = i;
                if (ahead >= 0 && static_cast<std::uint64_t>(ahead) < vec.size())
                    __builtin_prefetch(&vec[static_cast<std::size_t>(ahead)], 1, 1);
                anyval& e = vec[static_cast<std::size_t>(i)];
                if (e.get() != v.o.get()) share_into(e, v.o.get());
                anyval_note_store(h.o.get(), v.o.get());
                store(nd);
                return true;
            }
            // One past the end, while the storage has room: the list grows
            // by the element, as a list filled from empty does on every step.
            if (i >= 0 && static_cast<std::size_t>(i) == vec.size() && vec.size() < vec.capacity() &&
                vec.size() < element_cap) {
                share_into(vec.emplace_back(), v.o.get());
                anyval_note_store(h.o.get(), v.o.get());
                store(nd);
                return true;
            }
        }
    }
    return false;
}

const lc_val* evl_loop_code::store_element(std::int32_t n) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    const lc_val* pv = ev(nd.ka);
    if (!pv) return nullptr;
    // Held when the index may change what the value slot shows.
    lc_val held;
    if (nd.right_stores) {
        put(held, *pv);
        if (pv->tag != lc_val::obj && pv->o) held.o = pv->o;
        pv = &held;
    }
    const lc_val& v = *pv;
    const lc_val* pi = ev(nd.kb);
    if (!pi) return nullptr;
    std::int32_t i;
    if (!rd_int(*pi, i)) i = -1;
    lc_val& h = reg[static_cast<std::size_t>(nd.reg)];
    if (h.tag == lc_val::none || i < 0) return fail("#INDEX#");
    const std::size_t pos = static_cast<std::size_t>(i);
    const std::size_t cap = element_cap;
    if (anyval_vector* vec = vector_of(h)) {
        const bool appends = pos == vec->size();
        const evl_room room = evl_element_room(static_cast<anyval_imp_vector&>(*h.o), pos, cap);
        if (room != evl_room::made) [[unlikely]]
            return fail(evl_room_error(room));
        anyval& e = (*vec)[pos];
        if (v.tag == lc_val::obj || v.o) {
            if (e.get() != v.o.get()) share_into(e, v.o.get());
            anyval_note_store(h.o.get(), v.o.get());
        } else {
            // An element number that only the vector holds takes the new
            // number in place: nobody can tell it from a new object.
            anyval fresh;
            try {
                fresh = make_object(v, &e);
            } catch (const std::bad_alloc&) {
                if (appends) vec->pop_back();  // the element this store added
                throw;
            }
            if (fresh.get() != e.get()) e = std::move(fresh);
        }
    } else if (std::string* s = string_of(h)) {
        const char byte = evl_element_byte(
            type_of(v), [&](std::int32_t& b) { return rd_int(v, b); }, [&] { return string_of(v); });
        const evl_room room = evl_byte_room(static_cast<anyval_imp_string&>(*h.o), pos, cap);
        if (room != evl_room::made) [[unlikely]]
            return fail(evl_room_error(room));
        (*s)[pos] = byte;
    } else {
        return fail("#INDEX#");
    }
    store(nd);
    return &h;
}

namespace {

// A plain store of v, its value node's result.
[[gnu::always_inline]] inline const lc_val* store_value(evl_loop_code& c, const lc_node& nd, const lc_val& v) {
    lc_val& r = c.reg[static_cast<std::size_t>(nd.reg)];
    put(r, v);
    c.store(nd);
    if (nd.clears_value) c.flag[static_cast<std::size_t>(nd.ka)] = 0;
    return &r;
}

// A store of an operator on reads and constants, in one step.
template <lc_op OP, int KA, int KB>
const lc_val* store_binary_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    if (!c.flag[static_cast<std::size_t>(nd.ka)]) {
        // Two numbers: the sum goes to the operator's slot and to the cell
        // without being read back.
        const lc_node& bn = c.nodes[static_cast<std::size_t>(nd.ka)];
        const lc_val* x = operand<KA>(c, bn.ka, bn.ra);
        if (!x) return nullptr;
        const lc_val* y = operand<KB>(c, bn.kb, bn.rb);
        if (!y) return nullptr;
        if (is_number(*x) && is_number(*y)) {
            const double z = evl_arith_of<arith_of(OP)>(num(*x), num(*y));
            set_float(c.slot[static_cast<std::size_t>(nd.ka)], z);
            c.flag[static_cast<std::size_t>(nd.ka)] = nd.clears_value ? 0 : 1;
            lc_val& r = c.reg[static_cast<std::size_t>(nd.reg)];
            set_float(r, z);
            c.store(nd);
            return &r;
        }
    }
    const lc_val* v = c.flag[static_cast<std::size_t>(nd.ka)] ? &c.slot[static_cast<std::size_t>(nd.ka)]
                                                             : binary_step<OP, KA, KB>(c, nd.ka);
    if (!v) return nullptr;
    return store_value(c, nd, *v);
}

template <lc_op OP>
lc_fn store_binary_for(int ka, int kb) {
    if (ka == k_node || kb == k_node) return nullptr;
    static const lc_fn table[2][2] = {
        {store_binary_of<OP, k_ref, k_ref>, store_binary_of<OP, k_ref, k_const>},
        {store_binary_of<OP, k_const, k_ref>, store_binary_of<OP, k_const, k_const>},
    };
    return table[ka - 1][kb - 1];
}

}  // namespace

namespace evl_lc {

const lc_val* loop_of(evl_loop_code& c, std::int32_t n) { return c.run_for(n); }
const lc_val* element_store_of(evl_loop_code& c, std::int32_t n) { return c.assign_at(n); }

const lc_val* store_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    const lc_val* v = c.ev(nd.ka);
    if (!v) return nullptr;
    return store_value(c, nd, *v);
}

lc_fn store_operator_code(lc_op op, int ka, int kb) {
    switch (op) {
        case op_add: return store_binary_for<op_add>(ka, kb);
        case op_sub: return store_binary_for<op_sub>(ka, kb);
        case op_mul: return store_binary_for<op_mul>(ka, kb);
        case op_div: return store_binary_for<op_div>(ka, kb);
        default: return nullptr;
    }
}

}  // namespace evl_lc
