// The loop code's nodes, calls and run state, and the operator steps that
// more than one of its files run; shared by the loop code's own files only
// (building: evl_loop_build.cpp; running and the operators: evl_loop_run.cpp;
// calls and function bodies: evl_loop_calls.cpp; loops and stores:
// evl_loop_stores.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lang/evl_expr.h"
#include "lang/evl_loop_values.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"

class evl_loop_code;

namespace evl_lc {

struct lc_node;
// The code of one node: chosen when the loop code is made, for the node's
// kind and the kinds of its operands.
using lc_fn = const lc_val* (*)(evl_loop_code& code, std::int32_t n);

struct lc_node {
    lc_fn fn = nullptr;
    lc_op op = op_const;
    // The node has a cache flag that somebody reads later: the tree's flag
    // of every other kind is fixed (constants and reads set, stores and
    // jumps clear) or never read after it was set.
    bool keeps_flag = false;
    // The right operand may store into a cell, so the left value is copied
    // before the right one runs (the tree keeps the left result object).
    bool right_stores = false;
    std::int32_t first = 0;  // children in kids[first, first + count); -1 marks an empty slot
    std::int32_t count = 0;
    std::int32_t reg = -1;   // the cell of a read, declaration or store
    // For a "+" or a call that is the value of a plain store: the cell it is stored in.
    std::int32_t store_reg = -1;
    // For a "+" on the chain of left operands under a "+" that is the value of
    // a plain store, whose right operands above it are constants or reads of
    // other cells: the cell stored in (s = s + a + b appends to s in place).
    std::int32_t append_reg = -1;
    std::int32_t inval_first = 0;  // flags a store here clears: inval[inval_first, + inval_count)
    std::int32_t inval_count = 0;
    // The same list as pointers, set once the list is complete.
    const std::int32_t* inval_begin = nullptr;
    const std::int32_t* inval_end = nullptr;
    // The store clears its value node's flag (kept out of the list above).
    bool clears_value = false;
    // An element store whose value and index are reads or constants.
    bool element_direct = false;
    std::int32_t parent = -1;
    std::int32_t end = 0;  // one past the last node of the subtree (nodes are in preorder)
    // A counting loop: its step adds step_by to the number in step_reg, and
    // its condition compares two reads or constants.
    bool counting = false;
    bool cond_direct = false;
    // A loop whose body is a store or a sequence of stores: their flags are
    // always clear, so the body's own code is run here on them directly.
    bool stores_body = false;
    std::int32_t body_first = 0;  // the stores: kids[body_first, + body_count)
    std::int32_t body_count = 0;
    double step_by = 0.0;
    // The first two children, and their cells when they are variable reads.
    std::int32_t ka = -1, kb = -1;
    std::int32_t ra = -1, rb = -1;
    std::int32_t call = -1;  // a call's entry in calls
    std::int32_t inl = -1;   // a call's entry in inlines, when the loop code runs the body itself
    evl_expr* tree = nullptr;
    // A comparison of an element v[i] with y, v a read, i and y reads or
    // constants (pa shows i, pb shows y).
    bool index_compare = false;
    // A store that a loop runs in line (see quick_store): quick_element for
    // a direct element store, quick_add... for a fused store of an operator
    // on reads and constants.
    std::uint8_t quick = 0;
    // The operand slots of a direct element store (value, index) or of a
    // quick store's operator (the slot vectors never change size once made).
    const lc_val* pa = nullptr;
    const lc_val* pb = nullptr;
};

enum : std::uint8_t { quick_none, quick_element, quick_add, quick_sub, quick_mul, quick_div };

// What a call node keeps between its calls: the argument vector, given back
// by callees that kept no hold of it, and for each argument the objects that
// carried its numbers to the callee, for the next call once nobody else
// holds them.
constexpr std::int32_t ref_batch_size = 1024;

struct lc_box {
    anyval obj;
    // References to obj held ahead, as for element stores (see ref_batch):
    // the box is free when the pool's and these are all its references.
    std::int32_t spare = 0;
};
struct lc_call {
    anyval args;
    std::vector<std::vector<lc_box>> boxes;
    // The arguments of a call whose body the loop code runs itself.
    std::vector<lc_val> in;
};

// A user function whose body the loop code runs itself: numbers, ARGS[k]
// with a constant k, operators, "if", sequences, and calls of the general
// tables (which only read their arguments). Such a body stores nothing, and
// a call leaves every node it evaluates as any call with the same arguments
// would; a node it passes by either reads ARGS (and any call leaves it
// uncached) or computes a value from constants, the same whenever it runs.
// So the tree need only see the last call: it is replayed there when the
// loop ends or when anyone else calls the function first.
struct lc_inline final : evl_deferred_calls {
    evl_user_function* f = nullptr;
    const evl_expr_root* root = nullptr;
    std::int32_t body = -1;  // the node of the body's expression
    std::vector<lc_val> last;
    std::int32_t n_last = 0;
    // Set once this run has told the function so; the function lives at
    // least as long as the run.
    bool armed = false;
    // Flags a new ARGS clears: arg_up[up_first, + up_count).
    std::int32_t up_first = 0;
    std::int32_t up_count = 0;
    // Bodies that keep failing here (a result that is no number, a read past
    // the arguments) are left to the real call for the rest of the run.
    std::int32_t misses = 0;
    void settle(evl_user_function* fn) override;
};

constexpr std::int32_t max_misses = 8;

}  // namespace evl_lc

class evl_loop_code {
public:
    // Everything is public: the class lives in the loop code's files only.
    std::vector<lc_node> nodes;  // nodes[0] is the loop
    std::vector<std::int32_t> kids;
    std::vector<std::int32_t> inval;
    std::vector<evl_expr_localvar*> cells;
    std::vector<lc_call> calls;
    std::vector<std::unique_ptr<lc_inline>> inlines;
    std::vector<std::int32_t> arg_up;
    // nodes[0, tree_count) are the loop's; the bodies of inlines follow.
    std::int32_t tree_count = 0;
    // The arguments of the body that runs now.
    const lc_val* cur_args = nullptr;
    std::int32_t cur_nargs = 0;
    std::string inline_error;
    // Variable reads keep their flags (only when a call's arguments store:
    // a call's flag is its callee's word, so such a store does not clear
    // it, and the reads before it must show that they were cleared).
    bool track_refs = false;

    // Run state, kept between runs only to keep their buffers.
    std::vector<lc_val> slot;
    // Flags and marks are 16 bits wide: stores through a byte type could
    // alias any value, and the compiler would reload every slot after them.
    std::vector<std::uint16_t> flag;
    std::vector<lc_val> reg;
    std::vector<std::uint16_t> stored;
    std::vector<std::int32_t> last_index;  // an element store's last index
    std::int32_t ret_node = -1;
    std::string* error = nullptr;
    std::size_t element_cap = 0;
    // Stack the run may need at most: its frames nest as deep as its nodes.
    std::size_t stack_need = 0;
    // An element store or a call may note a list that holds itself: the
    // loops then give the cycle collector its safe point at every pass.
    bool may_note = false;

    bool import_state();
    void export_state();
    void import_node(std::size_t n);
    void let_go_of_results();
    void export_node(std::size_t n);
    void settle_bodies();
    // A node's value through its cache flag, as evl_eval gives it.
    [[gnu::always_inline]] const lc_val* ev(std::int32_t n) {
        const lc_node& nd = nodes[static_cast<std::size_t>(n)];
        if (nd.op == op_ref) {
            const lc_val* v = read(nd.reg);
            if (track_refs) flag[static_cast<std::size_t>(n)] = v != nullptr;
            return v;
        }
        if (flag[static_cast<std::size_t>(n)]) return &slot[static_cast<std::size_t>(n)];
        return nd.fn(*this, n);
    }
    [[gnu::always_inline]] const lc_val* read(std::int32_t r) {
        const lc_val& v = reg[static_cast<std::size_t>(r)];
        if (v.tag == lc_val::none) [[unlikely]]
            return fail("#NVAL#");
        return &v;
    }

    // The members marked always_inline have one caller each, in their own file.
    [[gnu::always_inline]] const lc_val* eval(std::int32_t n);
    void drop_held() noexcept;
    // Out of line: copying the text inline would cost the hot paths that
    // may fail registers they save on every step.
    [[gnu::noinline]] const lc_val* fail(const char* text) {
        error->assign(text);
        return nullptr;
    }
    [[gnu::always_inline]] void store(const lc_node& nd) {
        stored[static_cast<std::size_t>(nd.reg)] = 1;
        std::uint16_t* f = flag.data();
        for (const std::int32_t* p = nd.inval_begin; p != nd.inval_end; ++p) f[*p] = 0;
    }
    std::int32_t kid(const lc_node& nd, std::int32_t k) const { return kids[static_cast<std::size_t>(nd.first + k)]; }

    [[gnu::always_inline]] const lc_val* run_for(std::int32_t n);
    template <lc_op OP, bool STORES, bool COLLECTS>
    const lc_val* run_loop(std::int32_t n);
    template <lc_op OP>
    const lc_val* run_loop_of(std::int32_t n) {
        if (nodes[static_cast<std::size_t>(n)].stores_body)
            return may_note ? run_loop<OP, true, true>(n) : run_loop<OP, true, false>(n);
        return may_note ? run_loop<OP, false, true>(n) : run_loop<OP, false, false>(n);
    }
    [[gnu::always_inline]] const lc_val* call(std::int32_t n);
    bool left_text_alone(std::int32_t n, const anyval_imp* text) const;
    [[gnu::always_inline]] const lc_val* call_inline(std::int32_t n, lc_call& c);
    const lc_val* finish_call(std::int32_t n, lc_call& c, anyval& args);
    bool add_inline(std::int32_t call_node, evl_user_function* f);
    lc_inline* body_of(evl_user_function* f);
    anyval_imp* box(lc_call& c, std::size_t arg, const lc_val& v);
    void give_back(lc_call& c, anyval_vector& elements) noexcept;
    bool calls_stay_in_language() const;
    [[gnu::always_inline]] const lc_val* assign_at(std::int32_t n);
    [[gnu::always_inline]] bool store_direct(const lc_node& nd, std::int32_t n);
    [[gnu::always_inline]] bool quick_store(const lc_node& s, std::int32_t k);
    // The element stores that are not direct; kept out of line so that the
    // direct store needs few registers.
    [[gnu::noinline]] const lc_val* store_element(std::int32_t n);
    [[gnu::always_inline]] const lc_val* binary(std::int32_t n);
    void choose_code();
    int operand_kind(std::int32_t k) const;
    void choose_store(lc_node& nd);
    void choose_index_compare(lc_node& nd, int ka, int kb);
    void find_counting(lc_node& loop);
    void find_stores_body(lc_node& loop);
    // The operator of a binary node on two values, without the flag.
    const lc_val* apply(std::int32_t n, const lc_val& x, const lc_val& y);
    const lc_val* add(std::int32_t n, const lc_val& l, const lc_val& r);
    const lc_val* index(std::int32_t n, const lc_val& l, const lc_val& r);

    // Element stores that share one value into many places would take and
    // drop a reference each time; every taken and dropped reference is an
    // atomic operation that also stalls the stores around it. Instead the
    // loop code takes references in blocks and drops them when the loop
    // ends. A count is thus never lower than the true number of holders
    // (a value may only live a little longer), which every in-place rule
    // of the language and of the loop code reads as "shared".
    struct ref_batch {
        anyval_imp* obj = nullptr;
        std::int32_t spare = 0;  // references taken ahead, not yet handed out
        std::int32_t owed = 0;   // references given up, not yet released
    };
    static constexpr int max_batches = 8;
    ref_batch batches[max_batches];
    int n_batches = 0;
    ref_batch* batch_of(anyval_imp* obj) noexcept {
        if (n_batches > 0 && batches[0].obj == obj) return &batches[0];
        for (int k = 1; k < n_batches; ++k)
            if (batches[k].obj == obj) return &batches[k];
        if (n_batches == max_batches) return nullptr;
        ref_batch& b = batches[n_batches++];
        b = ref_batch{obj, 0, 0};
        return &b;
    }
    // e takes a reference to y in place of what it held.
    void share_into(anyval& e, anyval_imp* y) noexcept {
        ref_batch* in = batch_of(y);
        if (!in) {
            e = anyval::share(y);
            return;
        }
        if (in->spare == 0) {
            y->count.fetch_add(ref_batch_size, std::memory_order_relaxed);
            in->spare = ref_batch_size;
        }
        --in->spare;
        anyval_imp* x = e.detach();
        e = anyval::adopt(y);
        if (!x) return;
        if (ref_batch* out = batch_of(x))
            ++out->owed;
        else
            x->release();
    }
    void settle_refs() noexcept {
        for (int k = 0; k < n_batches; ++k) {
            ref_batch& b = batches[k];
            const std::int32_t drop = b.spare + b.owed;
            if (drop > 1) b.obj->count.fetch_sub(drop - 1, std::memory_order_acq_rel);
            // The last one through release, which frees the object when it was the last.
            if (drop > 0) b.obj->release();
        }
        n_batches = 0;
        for (lc_call& c : calls)
            for (auto& per_arg : c.boxes)
                for (lc_box& b : per_arg)
                    if (b.spare > 0) {
                        // The pool's own reference stays, so this never frees the box.
                        b.obj->count.fetch_sub(b.spare, std::memory_order_acq_rel);
                        b.spare = 0;
                    }
    }
};

namespace evl_lc {

// ---- the operators, made for the kinds of their operands --------------------

enum lc_kind { k_node = 0, k_ref = 1, k_const = 2 };

template <int K>
[[gnu::always_inline]] inline const lc_val* operand(evl_loop_code& c, std::int32_t k, std::int32_t r) {
    if constexpr (K == k_ref)
        return c.read(r);
    else if constexpr (K == k_const)
        return &c.slot[static_cast<std::size_t>(k)];
    else
        return c.ev(k);
}

template <lc_op OP>
[[gnu::always_inline]] inline void on_numbers(lc_val& self, const lc_val& x, const lc_val& y) {
    if constexpr (OP >= op_add && OP <= op_div)
        set_float(self, evl_arith_of<arith_of(OP)>(num(x), num(y)));
    else
        set_int(self, evl_holds<compare_of(OP)>(num(x), num(y)));
}

template <lc_op OP, int KA, int KB>
const lc_val* binary_end(evl_loop_code& c, std::int32_t n, const lc_node& nd, const lc_val& lv, const lc_val& rv);

template <lc_op OP, int KA, int KB>
[[gnu::always_inline]] inline const lc_val* binary_step(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    c.flag[static_cast<std::size_t>(n)] = 0;
    const lc_val* l = operand<KA>(c, nd.ka, nd.ra);
    if (!l) return nullptr;
    if constexpr (KB == k_node) {
        if (nd.right_stores) {
            lc_val held;
            put(held, *l);
            const lc_val* r = operand<KB>(c, nd.kb, nd.rb);
            if (!r) return nullptr;
            return binary_end<OP, KA, KB>(c, n, nd, held, *r);
        }
    }
    const lc_val* r = operand<KB>(c, nd.kb, nd.rb);
    if (!r) return nullptr;
    return binary_end<OP, KA, KB>(c, n, nd, *l, *r);
}

template <lc_op OP, int KA, int KB>
[[gnu::always_inline]] inline const lc_val* binary_end(evl_loop_code& c, std::int32_t n, const lc_node& nd, const lc_val& lv,
                                                        const lc_val& rv) {
    const lc_val* l = &lv;
    const lc_val* r = &rv;
    lc_val& self = c.slot[static_cast<std::size_t>(n)];
    if constexpr (OP == op_index) {
        if (!c.index(n, *l, *r)) return nullptr;
    } else {
        if (is_number(*l) && is_number(*r))
            on_numbers<OP>(self, *l, *r);
        else if (!(OP == op_add ? c.add(n, *l, *r) : c.apply(n, *l, *r)))
            return nullptr;
    }
    c.flag[static_cast<std::size_t>(n)] =
        (KA == k_node ? c.flag[static_cast<std::size_t>(nd.ka)] : 1) & (KB == k_node ? c.flag[static_cast<std::size_t>(nd.kb)] : 1);
    return &self;
}

// ---- the code of each node kind, by the file that has it -------------------

// evl_loop_build.cpp: the kinds the loop code runs, and their child slots.
bool classify(const evl_expr* e, lc_op& op);
bool children_fit(lc_op op, const evl_expr* e);
// A row of the general tables whose results never go stale: it reads only
// its arguments, so a body may call it from the loop code.
bool pure_row(const evl_xfn_binding& b);

// evl_loop_run.cpp
const lc_val* generic_eval(evl_loop_code& c, std::int32_t n);
const lc_val* if_of(evl_loop_code& c, std::int32_t n);
const lc_val* seq_of(evl_loop_code& c, std::int32_t n);
const lc_val* seq2_of(evl_loop_code& c, std::int32_t n);
// A binary operator (add to div, the comparisons, the index) on operands of kinds ka and kb.
lc_fn operator_code(lc_op op, int ka, int kb);
// A comparison of an element v[i] with an operand of kind kb.
lc_fn index_compare_code(lc_op op, int kb);

// evl_loop_calls.cpp
const lc_val* call_of(evl_loop_code& c, std::int32_t n);
const lc_val* arg_of(evl_loop_code& c, std::int32_t n);

// evl_loop_stores.cpp
const lc_val* loop_of(evl_loop_code& c, std::int32_t n);
const lc_val* store_of(evl_loop_code& c, std::int32_t n);
const lc_val* element_store_of(evl_loop_code& c, std::int32_t n);
// A store of add to div on reads and constants in one step; null for other operand kinds.
lc_fn store_operator_code(lc_op op, int ka, int kb);

}  // namespace evl_lc
