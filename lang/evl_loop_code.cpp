#include "lang/evl_loop_code.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/numtext.h"
#include "lang/evl_expr.h"
#include "lang/evl_expr_fncall.h"
#include "lang/evl_user_function.h"
#include "lang/xfn_general.h"

namespace {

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
bool rewrite_number(anyval_imp* p, const lc_val& v) {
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
anyval make_object(const lc_val& v, anyval* reuse) {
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
    std::int32_t i;
    return rd_int(v, i) && i != 0;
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

// Replaces out with the value's text, as to_text gives it.
void text_of(const lc_val& v, std::string& out) {
    switch (v.tag) {
        case lc_val::i32:
            out.clear();
            format_int(v.i, out);
            return;
        case lc_val::f64:
            out.clear();
            format_double(v.d, out);
            return;
        case lc_val::obj:
            v.o->to_text(out);
            return;
        default:
            out.clear();
    }
}

inline bool is_plain_string(const anyval_imp* p) { return p && &typeid(*p) == &typeid(anyval_imp_string); }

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
    // For a "+" that is the value of a plain store: the cell it is stored in.
    std::int32_t store_reg = -1;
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

}  // namespace

class evl_loop_code {
public:
    // Everything is public: the class lives in this file only.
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

    bool import_state();
    void export_state();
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

    const lc_val* eval(std::int32_t n);
    void drop_held() noexcept;
    const lc_val* fail(const char* text) {
        error->assign(text);
        return nullptr;
    }
    [[gnu::always_inline]] void store(const lc_node& nd) {
        stored[static_cast<std::size_t>(nd.reg)] = 1;
        std::uint16_t* f = flag.data();
        for (const std::int32_t* p = nd.inval_begin; p != nd.inval_end; ++p) f[*p] = 0;
    }
    std::int32_t kid(const lc_node& nd, std::int32_t k) const { return kids[static_cast<std::size_t>(nd.first + k)]; }

    const lc_val* run_for(std::int32_t n);
    template <lc_op OP, bool STORES>
    const lc_val* run_loop(std::int32_t n);
    template <lc_op OP>
    const lc_val* run_loop_of(std::int32_t n) {
        return nodes[static_cast<std::size_t>(n)].stores_body ? run_loop<OP, true>(n) : run_loop<OP, false>(n);
    }
    const lc_val* call(std::int32_t n);
    const lc_val* call_inline(std::int32_t n, lc_call& c);
    const lc_val* finish_call(std::int32_t n, lc_call& c, anyval& args);
    bool add_inline(std::int32_t call_node, evl_user_function* f);
    anyval_imp* box(lc_call& c, std::size_t arg, const lc_val& v);
    void give_back(lc_call& c, anyval_vector& elements) noexcept;
    bool calls_stay_in_language() const;
    const lc_val* assign_at(std::int32_t n);
    [[gnu::always_inline]] bool store_direct(const lc_node& nd, std::int32_t n);
    [[gnu::always_inline]] bool quick_store(const lc_node& s, std::int32_t k);
    // The element stores that are not direct; kept out of line so that the
    // direct store needs few registers.
    [[gnu::noinline]] const lc_val* store_element(std::int32_t n);
    const lc_val* binary(std::int32_t n);
    void choose_code();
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

// ---- building ----------------------------------------------------------------

namespace {

bool classify(const evl_expr* e, lc_op& op) {
    const std::type_info& t = typeid(*e);
    struct row {
        const std::type_info* type;
        lc_op op;
    };
    static const row rows[] = {
        {&typeid(evl_expr_constant), op_const},
        {&typeid(evl_expr_var_ref), op_ref},
        {&typeid(evl_expr_var_assign), op_assign},
        {&typeid(evl_expr_seq), op_seq},
        {&typeid(evl_expr_if), op_if},
        {&typeid(evl_expr_for), op_for},
        {&typeid(evl_expr_break), op_break},
        {&typeid(evl_expr_continue), op_continue},
        {&typeid(evl_expr_return), op_return},
        {&typeid(evl_expr_unary_neg), op_neg},
        {&typeid(evl_expr_unary_inv), op_inv},
        {&typeid(evl_expr_unary_lnot), op_lnot},
        {&typeid(evl_expr_binary_add), op_add},
        {&typeid(evl_expr_binary_sub), op_sub},
        {&typeid(evl_expr_binary_mul), op_mul},
        {&typeid(evl_expr_binary_div), op_div},
        {&typeid(evl_expr_binary_rem), op_rem},
        {&typeid(evl_expr_binary_and), op_and},
        {&typeid(evl_expr_binary_or), op_or},
        {&typeid(evl_expr_binary_xor), op_xor},
        {&typeid(evl_expr_binary_shl), op_shl},
        {&typeid(evl_expr_binary_shr), op_shr},
        {&typeid(evl_expr_index), op_index},
        {&typeid(evl_expr_compare_eq), op_eq},
        {&typeid(evl_expr_compare_ne), op_ne},
        {&typeid(evl_expr_compare_lt), op_lt},
        {&typeid(evl_expr_compare_le), op_le},
        {&typeid(evl_expr_compare_gt), op_gt},
        {&typeid(evl_expr_compare_ge), op_ge},
        {&typeid(evl_expr_binary_land), op_land},
        {&typeid(evl_expr_binary_lor), op_lor},
        {&typeid(evl_expr_fncall), op_call},
    };
    for (const row& r : rows) {
        if (*r.type == t) {
            op = r.op;
            return true;
        }
    }
    return false;
}

// How many child slots each kind has, and which of them may be empty.
bool children_fit(lc_op op, const evl_expr* e) {
    auto has = [e](std::size_t i) { return e->child(i) != nullptr; };
    const std::size_t n = e->children.size();
    switch (op) {
        case op_const:
        case op_ref:
        case op_decl:
        case op_break:
        case op_continue:
            return n == 0;
        case op_assign:
            return n == 2 && has(0) && !has(1);
        case op_assign_at:
            return n == 2 && has(0) && has(1);
        case op_seq:
        case op_call:
            for (std::size_t i = 0; i < n; ++i)
                if (!has(i)) return false;
            return true;
        case op_if:
            return n == 3 && has(0) && has(1) && has(2);
        case op_for:
            return n == 4 && has(3);
        case op_return:
        case op_neg:
        case op_inv:
        case op_lnot:
            return n == 1 && has(0);
        default:
            return n == 2 && has(0) && has(1);
    }
}

bool keeps_flag(lc_op op) {
    switch (op) {
        case op_const:
        case op_ref:
        case op_assign:
        case op_assign_at:
        case op_break:
        case op_continue:
        case op_return:
            return false;
        default:
            return true;
    }
}

bool is_store(lc_op op) { return op == op_assign || op == op_assign_at || op == op_decl; }

// A row of the general tables whose results never go stale: it reads only
// its arguments, so a body may call it from the loop code.
bool pure_row(const evl_xfn_binding& b) {
    return b.ops && b.ops->is_valid == evl_xfn_always_valid && xfn_general_row(b.ops);
}

constexpr std::int32_t max_misses = 8;

}  // namespace

evl_loop_code* evl_build_loop_code(evl_expr_for* loop) {
    auto code = std::make_unique<evl_loop_code>();
    std::vector<lc_node>& nodes = code->nodes;
    std::unordered_map<const evl_expr*, std::int32_t> index;
    std::unordered_map<const evl_expr_localvar*, std::int32_t> regs;

    // Preorder, with an explicit stack: children are pushed last to first.
    std::vector<std::pair<evl_expr*, std::int32_t>> todo{{loop, -1}};
    while (!todo.empty()) {
        auto [e, parent] = todo.back();
        todo.pop_back();
        lc_op op;
        if (!classify(e, op)) return nullptr;
        if (op == op_ref && static_cast<evl_expr_var_ref*>(e)->declares) op = op_decl;
        if (op == op_assign && e->child(1)) op = op_assign_at;
        if (!children_fit(op, e)) return nullptr;
        if (!index.emplace(e, static_cast<std::int32_t>(nodes.size())).second) return nullptr;
        lc_node nd;
        nd.op = op;
        nd.keeps_flag = keeps_flag(op);
        nd.parent = parent;
        nd.tree = e;
        if (op == op_ref || op == op_decl || op == op_assign || op == op_assign_at) {
            evl_expr_localvar* c = static_cast<evl_expr_cell_node*>(e)->cell.get();
            if (!c) return nullptr;
            auto [it, fresh] = regs.emplace(c, static_cast<std::int32_t>(code->cells.size()));
            if (fresh) code->cells.push_back(c);
            nd.reg = it->second;
        }
        if (op == op_call) {
            nd.call = static_cast<std::int32_t>(code->calls.size());
            code->calls.emplace_back();
            code->calls.back().boxes.resize(e->children.size());
        }
        nodes.push_back(nd);
        const std::int32_t me = static_cast<std::int32_t>(nodes.size()) - 1;
        for (std::size_t i = e->children.size(); i-- > 0;)
            if (evl_expr* c = e->child(i)) todo.emplace_back(c, me);
    }

    const auto count = static_cast<std::int32_t>(nodes.size());
    // Subtree ends and children, from the last node back.
    for (std::int32_t n = 0; n < count; ++n) nodes[static_cast<std::size_t>(n)].end = n + 1;
    for (std::int32_t n = count; n-- > 1;) {
        lc_node& p = nodes[static_cast<std::size_t>(nodes[static_cast<std::size_t>(n)].parent)];
        if (nodes[static_cast<std::size_t>(n)].end > p.end) p.end = nodes[static_cast<std::size_t>(n)].end;
    }
    std::vector<std::uint8_t> stores(static_cast<std::size_t>(count), 0);
    for (std::int32_t n = count; n-- > 0;) {
        lc_node& nd = nodes[static_cast<std::size_t>(n)];
        if (is_store(nd.op)) stores[static_cast<std::size_t>(n)] = 1;
        if (stores[static_cast<std::size_t>(n)] && nd.parent >= 0) stores[static_cast<std::size_t>(nd.parent)] = 1;
    }
    // A call whose arguments store: its flag is the callee's word, so the
    // reads before it must keep flags that the store can clear.
    for (std::int32_t n = 0; n < count; ++n)
        if (nodes[static_cast<std::size_t>(n)].op == op_call && stores[static_cast<std::size_t>(n)]) code->track_refs = true;
    if (code->track_refs)
        for (lc_node& nd : nodes)
            if (nd.op == op_ref) nd.keeps_flag = true;
    for (std::int32_t n = 0; n < count; ++n) {
        lc_node& nd = nodes[static_cast<std::size_t>(n)];
        nd.first = static_cast<std::int32_t>(code->kids.size());
        nd.count = static_cast<std::int32_t>(nd.tree->children.size());
        for (const auto& c : nd.tree->children) code->kids.push_back(c ? index.at(c.get()) : -1);
        if (nd.count > 0) nd.ka = code->kids[static_cast<std::size_t>(nd.first)];
        if (nd.count > 1) nd.kb = code->kids[static_cast<std::size_t>(nd.first + 1)];
    }
    for (std::int32_t n = 0; n < count; ++n) {
        lc_node& nd = nodes[static_cast<std::size_t>(n)];
        if (nd.count == 2 && nd.op != op_assign) {
            const std::int32_t r = code->kids[static_cast<std::size_t>(nd.first + 1)];
            nd.right_stores = r >= 0 && stores[static_cast<std::size_t>(r)];
        }
        if (nd.op == op_add && nd.parent >= 0) {
            const lc_node& p = nodes[static_cast<std::size_t>(nd.parent)];
            if (p.op == op_assign && code->kids[static_cast<std::size_t>(p.first)] == n) nd.store_reg = p.reg;
        }
    }

    // What each store clears: for every reader of the cell under the loop, the
    // flags on its way up to the first node that also holds the store (that
    // node and those above it are running and set their flags from their
    // children when they end). Readers outside the loop are invalidated when
    // the loop ends: nothing reads them before.
    std::vector<std::int32_t> mark(static_cast<std::size_t>(count), -1);
    for (std::int32_t s = 0; s < count; ++s) {
        lc_node& st = nodes[static_cast<std::size_t>(s)];
        if (!is_store(st.op)) continue;
        st.inval_first = static_cast<std::int32_t>(code->inval.size());
        for (const evl_expr* r : code->cells[static_cast<std::size_t>(st.reg)]->readers) {
            auto it = index.find(r);
            if (it == index.end()) continue;
            for (std::int32_t q = it->second; q >= 0; q = nodes[static_cast<std::size_t>(q)].parent) {
                const lc_node& qn = nodes[static_cast<std::size_t>(q)];
                if (q <= s && s < qn.end) break;  // q holds the store
                if (qn.keeps_flag && mark[static_cast<std::size_t>(q)] != s) {
                    mark[static_cast<std::size_t>(q)] = s;
                    // A plain store's own value node (s = s + x) is cleared by
                    // the store itself, right where it is set.
                    if (st.op == op_assign && q == st.ka) {
                        st.clears_value = true;
                        continue;
                    }
                    code->inval.push_back(q);
                }
            }
        }
        st.inval_count = static_cast<std::int32_t>(code->inval.size()) - st.inval_first;
    }
    code->tree_count = count;
    for (std::int32_t n = 0; n < count; ++n) {
        const lc_node& nd = nodes[static_cast<std::size_t>(n)];
        if (nd.op != op_call) continue;
        const evl_xfn_binding& b = static_cast<const evl_expr_fncall*>(nd.tree)->binding;
        if (b.ops == &evl_user_function_ops && b.ctx) code->add_inline(n, static_cast<evl_user_function*>(b.ctx));
    }
    code->choose_code();
    const std::size_t all = nodes.size();
    code->slot.resize(all);
    code->flag.resize(all);
    code->last_index.resize(all);
    code->reg.resize(code->cells.size());
    code->stored.resize(code->cells.size());
    for (lc_node& nd : nodes) {
        nd.inval_begin = code->inval.data() + nd.inval_first;
        nd.inval_end = nd.inval_begin + nd.inval_count;
        if (nd.index_compare) {
            const lc_node& x = nodes[static_cast<std::size_t>(nd.ka)];
            nd.pa = x.rb >= 0 ? &code->reg[static_cast<std::size_t>(x.rb)] : &code->slot[static_cast<std::size_t>(x.kb)];
            nd.pb = nd.rb >= 0 ? &code->reg[static_cast<std::size_t>(nd.rb)] : &code->slot[static_cast<std::size_t>(nd.kb)];
            continue;
        }
        const lc_node* on = &nd;  // the node whose operands pa and pb show
        if (nd.quick >= quick_add)
            on = &nodes[static_cast<std::size_t>(nd.ka)];
        else if (!nd.element_direct)
            continue;
        nd.pa = on->ra >= 0 ? &code->reg[static_cast<std::size_t>(on->ra)] : &code->slot[static_cast<std::size_t>(on->ka)];
        nd.pb = on->rb >= 0 ? &code->reg[static_cast<std::size_t>(on->rb)] : &code->slot[static_cast<std::size_t>(on->kb)];
    }
    return code.release();
}

void evl_free_loop_code(evl_loop_code* code) noexcept { delete code; }

// Compiles the body of f after the loop's nodes, once per function, and lets
// the call node run it; nothing when the body is more than numbers and ARGS.
bool evl_loop_code::add_inline(std::int32_t call_node, evl_user_function* f) {
    constexpr std::size_t max_body = 64;
    std::int32_t which = -1;
    for (std::size_t k = 0; k < inlines.size(); ++k)
        if (inlines[k]->f == f) which = static_cast<std::int32_t>(k);
    if (which < 0) {
        if (!f->body || (f->flags & evl_user_function::refused)) return false;
        for (const auto& dep : f->dependencies)
            if (!pure_row(dep->binding)) return false;
        const evl_expr_root* root = f->body.get();
        evl_expr* top = root->child(0);
        if (!top || root->children.size() != 1) return false;
        const std::size_t start = nodes.size();
        const std::size_t first_call = calls.size();
        auto plain_number = [](const anyval& v) {
            return v && (&typeid(*v) == &typeid(anyval_imp_int) || &typeid(*v) == &typeid(anyval_imp_float));
        };
        // Preorder with an explicit stack, as the loop's own nodes.
        std::vector<std::pair<evl_expr*, std::int32_t>> todo{{top, -1}};
        std::vector<std::int32_t> body_kids;
        bool fits = true;
        while (fits && !todo.empty()) {
            auto [e, parent] = todo.back();
            todo.pop_back();
            lc_op op;
            fits = nodes.size() - start < max_body && classify(e, op);
            if (!fits) break;
            lc_node nd;
            nd.tree = e;
            nd.parent = parent;
            nd.keeps_flag = true;
            if (op == op_const) {
                fits = e->children.empty() && plain_number(e->result);
            } else if (op == op_index) {
                const auto* ref = dynamic_cast<const evl_expr_var_ref*>(e->child(0));
                const auto* k = dynamic_cast<const evl_expr_constant*>(e->child(1));
                fits = e->children.size() == 2 && ref && k && !ref->declares && ref->cell.get() == f->args.get() &&
                       k->result && &typeid(*k->result) == &typeid(anyval_imp_int) &&
                       static_cast<const anyval_imp_int*>(k->result.get())->value >= 0;
                if (fits) {
                    op = op_arg;
                    nd.reg = static_cast<const anyval_imp_int*>(k->result.get())->value;
                }
            } else if (op == op_call) {
                fits = pure_row(static_cast<const evl_expr_fncall*>(e)->binding) && children_fit(op, e);
                if (fits) {
                    nd.call = static_cast<std::int32_t>(calls.size());
                    calls.emplace_back();
                    calls.back().boxes.resize(e->children.size());
                }
            } else {
                fits = ((op >= op_neg && op <= op_shr) || (op >= op_eq && op <= op_lor) || op == op_if || op == op_seq) &&
                       children_fit(op, e);
            }
            if (!fits) break;
            nd.op = op;
            nodes.push_back(nd);
            const std::int32_t me = static_cast<std::int32_t>(nodes.size()) - 1;
            if (op != op_arg)
                for (std::size_t i = e->children.size(); i-- > 0;) todo.emplace_back(e->child(i), me);
        }
        if (!fits) {
            nodes.resize(start);
            while (!calls.empty() && calls.size() > first_call) calls.pop_back();
            return false;
        }
        std::unordered_map<const evl_expr*, std::int32_t> at;
        for (std::size_t n = start; n < nodes.size(); ++n) at.emplace(nodes[n].tree, static_cast<std::int32_t>(n));
        for (std::size_t n = start; n < nodes.size(); ++n) {
            lc_node& nd = nodes[n];
            nd.end = static_cast<std::int32_t>(n) + 1;
            nd.first = static_cast<std::int32_t>(kids.size());
            nd.count = nd.op == op_arg ? 0 : static_cast<std::int32_t>(nd.tree->children.size());
            for (std::int32_t i = 0; i < nd.count; ++i) kids.push_back(at.at(nd.tree->children[static_cast<std::size_t>(i)].get()));
            if (nd.count > 0) nd.ka = kids[static_cast<std::size_t>(nd.first)];
            if (nd.count > 1) nd.kb = kids[static_cast<std::size_t>(nd.first + 1)];
        }
        auto in = std::make_unique<lc_inline>();
        in->f = f;
        in->root = root;
        in->body = static_cast<std::int32_t>(start);
        // What a new ARGS clears: every node above a read of it. A call's
        // flag is its callee's word, so it would not follow from below.
        in->up_first = static_cast<std::int32_t>(arg_up.size());
        std::vector<std::uint8_t> seen(nodes.size() - start, 0);
        for (std::size_t n = start; n < nodes.size(); ++n) {
            if (nodes[n].op != op_arg) continue;
            for (std::int32_t q = nodes[n].parent; q >= 0 && !seen[static_cast<std::size_t>(q) - start];
                 q = nodes[static_cast<std::size_t>(q)].parent) {
                seen[static_cast<std::size_t>(q) - start] = 1;
                arg_up.push_back(q);
            }
        }
        in->up_count = static_cast<std::int32_t>(arg_up.size()) - in->up_first;
        which = static_cast<std::int32_t>(inlines.size());
        inlines.push_back(std::move(in));
    }
    // nodes may have grown: the call's entry is taken only now.
    lc_node& cn = nodes[static_cast<std::size_t>(call_node)];
    cn.inl = which;
    lc_inline& in = *inlines[static_cast<std::size_t>(which)];
    if (in.last.size() < static_cast<std::size_t>(cn.count)) in.last.resize(static_cast<std::size_t>(cn.count));
    calls[static_cast<std::size_t>(cn.call)].in.resize(static_cast<std::size_t>(cn.count));
    return true;
}

// ---- the state of the tree, in and out -----------------------------------------

bool evl_loop_code::import_state() {
    const std::size_t count = static_cast<std::size_t>(tree_count);
    // A state the tree walk would fail on ("#UNEXP:NULL#") is left to it.
    for (std::size_t n = 1; n < count; ++n) {
        const lc_node& nd = nodes[n];
        if (nd.op == op_const ? !nd.tree->result : (nd.keeps_flag && nd.tree->cached && !nd.tree->result)) return false;
    }
    for (std::size_t n = 1; n < count; ++n) {
        lc_node& nd = nodes[n];
        evl_expr* t = nd.tree;
        switch (nd.op) {
            case op_const:
                load(slot[n], t->result);
                flag[n] = 1;
                break;
            case op_ref:
                flag[n] = track_refs ? t->cached : 1;
                break;
            case op_assign:
            case op_assign_at:
            case op_break:
            case op_continue:
            case op_return:
                flag[n] = 0;
                break;
            case op_call:
                // A call keeps its last result while its flag is clear: the
                // function's next call asks whether that result still holds.
                flag[n] = t->cached ? 1 : 0;
                load(slot[n], t->result);
                break;
            default:
                flag[n] = t->cached ? 1 : 0;
                if (t->cached) load(slot[n], t->result);
                break;
        }
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
        load(reg[c], cells[c]->value);
        stored[c] = 0;
    }
    // Results that are not plain numbers are let go, so that a string the
    // loop builds is seen only by the loop code and may grow in place.
    for (std::size_t n = 1; n < count; ++n) {
        lc_node& nd = nodes[n];
        if (nd.op == op_const) continue;
        anyval& r = nd.tree->result;
        if (r && (!nd.keeps_flag || !nd.tree->cached ||
                  (&typeid(*r) != &typeid(anyval_imp_int) && &typeid(*r) != &typeid(anyval_imp_float))))
            r.reset();
    }
    // The bodies run here start from their constants on every run.
    for (auto& in : inlines) in->misses = 0;
    for (std::size_t n = count; n < nodes.size(); ++n) {
        lc_node& nd = nodes[n];
        if (nd.op == op_const) {
            load(slot[n], nd.tree->result);
            flag[n] = 1;
        } else {
            flag[n] = 0;
        }
    }
    ret_node = -1;
    return true;
}

void evl_loop_code::export_state() {
    settle_refs();
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (!stored[c]) continue;
        anyval& v = cells[c]->value;
        anyval fresh = make_object(reg[c], &v);
        if (v.get() != fresh.get()) v = std::move(fresh);
    }
    for (std::size_t c = 0; c < cells.size(); ++c)
        if (stored[c]) cells[c]->invalidate_readers();
    const std::size_t count = static_cast<std::size_t>(tree_count);
    for (std::size_t n = 1; n < count; ++n) {
        lc_node& nd = nodes[n];
        evl_expr* t = nd.tree;
        if (nd.op == op_const) continue;
        if (nd.op == op_call) {
            t->cached = flag[n] != 0;
            if (slot[n].tag != lc_val::none) {
                anyval fresh = make_object(slot[n], &t->result);
                if (t->result.get() != fresh.get()) t->result = std::move(fresh);
            } else if (t->result) {
                t->result.reset();
            }
        } else if (nd.op == op_ref || nd.op == op_decl) {
            // A read's or a declaration's value is its cell's.
            t->cached = (nd.keeps_flag || nd.op == op_decl) && flag[n];
            if (t->cached) {
                const anyval& v = cells[static_cast<std::size_t>(nd.reg)]->value;
                if (t->result.get() != v.get()) t->result = v;
            } else if (t->result) {
                t->result.reset();
            }
        } else if (nd.keeps_flag && flag[n]) {
            t->cached = true;
            anyval fresh = make_object(slot[n], &t->result);
            if (t->result.get() != fresh.get()) t->result = std::move(fresh);
        } else {
            t->cached = false;
            if (static_cast<std::int32_t>(n) == ret_node) {
                t->result = make_object(slot[n], nullptr);
                evl_pending_unwind().return_value.value = t->result.get();
            } else if (t->result) {
                t->result.reset();
            }
        }
    }
    drop_held();
    // Last, as it runs a body: the tree above is already whole. Should a
    // body fail to get memory, no function is left pointing at this code.
    try {
        for (auto& in : inlines) {
            if (!in->armed) continue;
            in->armed = false;
            if (in->f->deferred_ == in.get()) in->f->settle();
        }
    } catch (...) {
        for (auto& in : inlines) {
            if (!in->armed) continue;
            in->armed = false;
            if (in->f->deferred_ == in.get()) in->f->deferred_ = nullptr;
        }
        throw;
    }
}

// The loop code holds no value between runs.
void evl_loop_code::drop_held() noexcept {
    for (auto& s : slot)
        if (s.o) s.o.reset();
    for (auto& r : reg)
        if (r.o) r.o.reset();
}

// ---- running -------------------------------------------------------------------

// The code of the kinds that have none of their own: declarations, jumps,
// returns, the unary and short-circuit operators, and the binary operators
// without a path of their own for numbers.
const lc_val* evl_loop_code::eval(std::int32_t n) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    lc_val& self = slot[static_cast<std::size_t>(n)];
    std::uint16_t& fl = flag[static_cast<std::size_t>(n)];
    switch (nd.op) {
        case op_decl: {
            lc_val& r = reg[static_cast<std::size_t>(nd.reg)];
            set_int(r, 0);
            store(nd);
            fl = 1;
            return &r;
        }
        case op_break:
        case op_continue: {
            evl_unwind& u = evl_pending_unwind();
            u.kind = evl_unwind::loop;
            u.loop_break.code = nd.op == op_break ? 2 : 1;
            return nullptr;
        }
        case op_return: {
            const lc_val* v = ev(kid(nd, 0));
            if (!v) return nullptr;
            put(self, *v);
            if (v->tag != lc_val::obj && v->o) self.o = v->o;
            ret_node = n;
            evl_unwind& u = evl_pending_unwind();
            u.kind = evl_unwind::ret;
            u.return_value.value = nullptr;  // the return node's result, once it is handed back
            return nullptr;
        }
        case op_neg:
        case op_inv:
        case op_lnot: {
            fl = 0;
            const std::int32_t c = kid(nd, 0);
            const lc_val* v = ev(c);
            if (!v) return nullptr;
            if (nd.op == op_neg) {
                if (type_of(*v) == anyval_type_float) {
                    double d;
                    rd_double(*v, d);
                    set_float(self, -d);
                } else {
                    set_int(self, static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(int_or_zero(*v))));
                }
            } else if (nd.op == op_inv) {
                set_int(self, static_cast<std::int32_t>(~static_cast<std::uint32_t>(int_or_zero(*v))));
            } else {
                set_int(self, truth(*v) ? 0 : 1);
            }
            fl = flag[static_cast<std::size_t>(c)];
            return &self;
        }
        case op_land:
        case op_lor: {
            fl = 0;
            const std::int32_t a = kid(nd, 0);
            const lc_val* l = ev(a);
            if (!l) return nullptr;
            const bool t = truth(*l);
            if (nd.op == op_land ? !t : t) {
                set_int(self, nd.op == op_land ? 0 : 1);
                fl = flag[static_cast<std::size_t>(a)];
                return &self;
            }
            const std::int32_t b = kid(nd, 1);
            const lc_val* r = ev(b);
            if (!r) return nullptr;
            set_int(self, truth(*r) ? 1 : 0);
            fl = flag[static_cast<std::size_t>(a)] && flag[static_cast<std::size_t>(b)];
            return &self;
        }
        default:
            return binary(n);
    }
}

// A number goes to a callee in an object; the one that carried it last time
// is used again once nobody else holds it.
anyval_imp* evl_loop_code::box(lc_call& c, std::size_t arg, const lc_val& v) {
    if (v.tag == lc_val::obj || v.o) {
        v.o->add_ref();
        return v.o.get();
    }
    std::vector<lc_box>& boxes = c.boxes[arg];
    auto take = [](lc_box& b) {
        if (b.spare == 0) {
            b.obj->count.fetch_add(ref_batch_size, std::memory_order_relaxed);
            b.spare = ref_batch_size;
        }
        --b.spare;
        return b.obj.get();
    };
    for (lc_box& b : boxes)
        if (b.obj->ref_count() == 1 + b.spare && rewrite_number(b.obj.get(), v)) return take(b);
    anyval fresh = make_object(v, nullptr);
    if (boxes.size() >= 4) return fresh.detach();
    boxes.push_back(lc_box{std::move(fresh), 0});
    return take(boxes.back());
}

// Empties an argument vector that came back; references to our boxes go
// back to their spares.
void evl_loop_code::give_back(lc_call& c, anyval_vector& elements) noexcept {
    for (anyval& e : elements) {
        anyval_imp* p = e.get();
        if (!p) continue;
        lc_box* mine = nullptr;
        for (auto& per_arg : c.boxes)
            for (lc_box& b : per_arg)
                if (b.obj.get() == p) mine = &b;
        if (mine) {
            e.detach();
            ++mine->spare;
        } else {
            e.reset();
        }
    }
    elements.clear();
}

namespace {
// The call's own argument vector when the last callee let go of it, else a new one.
anyval take_vector(lc_call& c) {
    anyval args;
    if (c.args && c.args->ref_count() == 1)
        args = std::move(c.args);
    else
        args.attach(anyval_new_vector());
    return args;
}
}  // namespace

// As the call node's evaluation: the arguments in order, then the callee.
const lc_val* evl_loop_code::call(std::int32_t n) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    auto* t = static_cast<evl_expr_fncall*>(nd.tree);
    flag[static_cast<std::size_t>(n)] = 0;
    lc_val& self = slot[static_cast<std::size_t>(n)];
    self.tag = lc_val::none;
    if (self.o) self.o.reset();
    if (!t->binding.ops) {
        error->assign("#UNK:");
        error->append(t->name);
        error->append(":#");
        return nullptr;
    }
    lc_call& c = calls[static_cast<std::size_t>(nd.call)];
    if (nd.inl >= 0) return call_inline(n, c);
    anyval args = take_vector(c);
    anyval_vector& elements = *args->get_vector();
    elements.resize(static_cast<std::size_t>(nd.count));
    for (std::int32_t i = 0; i < nd.count; ++i) {
        const lc_val* v = ev(kid(nd, i));
        if (!v) {
            give_back(c, elements);
            c.args = std::move(args);
            return nullptr;
        }
        elements[static_cast<std::size_t>(i)] = anyval::adopt(box(c, static_cast<std::size_t>(i), *v));
    }
    return finish_call(n, c, args);
}

// The callee on the arguments in args, and its result into the call's slot.
const lc_val* evl_loop_code::finish_call(std::int32_t n, lc_call& c, anyval& args) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    auto* t = static_cast<evl_expr_fncall*>(nd.tree);
    lc_val& self = slot[static_cast<std::size_t>(n)];
    anyval_vector& elements = *args->get_vector();
    evl_call_frame frame;
    frame.args = std::move(args);
    frame.error = error;
    const bool ok = t->binding.ops->call(t->binding.ctx, &frame);
    args = std::move(frame.args);
    if (args && args->ref_count() == 1 && args->get_vector() == &elements) {
        give_back(c, elements);
        c.args = std::move(args);
    } else if (args && args->ref_count() == 1 && &typeid(*args) == &typeid(anyval_imp_vector)) {
        // The callee gave back another vector of its own (the last call's
        // arguments): it is emptied the same way and kept.
        give_back(c, *args->get_vector());
        c.args = std::move(args);
    }
    if (!ok) {
        if (error->empty() && evl_pending_unwind().kind == evl_unwind::none) error->assign("#UNEXP:ERR#");
        return nullptr;
    }
    t->stamp = frame.stamp;
    if (!frame.result) {
        error->assign("#UNEXP:NULL#");
        return nullptr;
    }
    // A number is kept as a number, so the callee may rewrite its own object.
    anyval_imp* p = frame.result.get();
    const std::type_info* rt = &typeid(*p);
    if (rt == &typeid(anyval_imp_int)) {
        set_int(self, static_cast<anyval_imp_int*>(p)->value);
    } else if (rt == &typeid(anyval_imp_float)) {
        set_float(self, static_cast<anyval_imp_float*>(p)->value);
    } else {
        self.tag = lc_val::obj;
        self.o = std::move(frame.result);
    }
    flag[static_cast<std::size_t>(n)] = t->binding_accepts(frame.stamp) ? 1 : 0;
    return &self;
}

namespace {
// Puts the error text back however the body ends.
struct error_swap {
    std::string*& at;
    std::string* outer;
    error_swap(std::string*& a, std::string* scratch) : at(a), outer(a) { at = scratch; }
    ~error_swap() { at = outer; }
    error_swap(const error_swap&) = delete;
    error_swap& operator=(const error_swap&) = delete;
};
}  // namespace

// The calls of a body run here keep the results the tree gave them: their
// rows never let a result go stale, so the function's change count stays.
bool calls_still_valid(const evl_user_function* f) {
    for (const auto& dep : f->dependencies)
        if (!dep->is_still_valid()) return false;
    return true;
}

// A call of a function whose body the loop code runs itself, on arguments
// that are numbers; the function is told that its tree shows an earlier
// call. Anything else (an argument that is no number, a body that fails, a
// function that changed since the code was made) takes the real call on the
// same arguments, which brings the tree up to date first.
const lc_val* evl_loop_code::call_inline(std::int32_t n, lc_call& c) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    auto* t = static_cast<evl_expr_fncall*>(nd.tree);
    lc_inline& in = *inlines[static_cast<std::size_t>(nd.inl)];
    lc_val* a = c.in.data();
    const std::int32_t count = nd.count;
    bool numbers = true;
    for (std::int32_t i = 0; i < count; ++i) {
        const lc_val* v = ev(kid(nd, i));
        if (!v) return nullptr;
        put(a[i], *v);
        numbers = numbers && is_number(*v);
    }
    evl_user_function* f = in.f;
    lc_val& self = slot[static_cast<std::size_t>(n)];
    if (numbers && in.misses < max_misses && t->binding.ctx == f && t->binding.ops == &evl_user_function_ops &&
        f->body.get() == in.root && !(f->flags & evl_user_function::refused) && f->running_ == 0 &&
        evl_user_function::call_depth() < evl_user_function::max_call_depth && calls_still_valid(f)) {
        const lc_val* v;
        {
            error_swap swap(error, &inline_error);
            cur_args = a;
            cur_nargs = count;
            std::uint16_t* F = flag.data();
            const std::int32_t* up = arg_up.data() + in.up_first;
            for (std::int32_t k = 0; k < in.up_count; ++k) F[up[k]] = 0;
            v = ev(in.body);
        }
        if (v && is_number(*v)) {
            if (v->tag == lc_val::i32)
                set_int(self, v->i);
            else
                set_float(self, v->d);
            t->stamp = f->change_count;
            // Its calls are still valid and its change count stays: the
            // function accepts the result, as it would after the real call.
            flag[static_cast<std::size_t>(n)] = 1;
            for (std::int32_t i = 0; i < count; ++i) put(in.last[static_cast<std::size_t>(i)], a[i]);
            in.n_last = count;
            in.armed = true;
            f->deferred_ = &in;
            return &self;
        }
        ++in.misses;
    }
    anyval args = take_vector(c);
    anyval_vector& elements = *args->get_vector();
    elements.resize(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        elements[static_cast<std::size_t>(i)] = anyval::adopt(box(c, static_cast<std::size_t>(i), a[i]));
        if (a[i].o) a[i].o.reset();
    }
    return finish_call(n, c, args);
}

void lc_inline::settle(evl_user_function* fn) {
    anyval args;
    args.attach(anyval_new_vector());
    anyval_vector& elements = *args->get_vector();
    elements.reserve(static_cast<std::size_t>(n_last));
    for (std::int32_t i = 0; i < n_last; ++i) elements.push_back(make_object(last[static_cast<std::size_t>(i)], nullptr));
    evl_call_frame frame;
    frame.args = std::move(args);
    std::string error;
    frame.error = &error;
    fn->replay(&frame);
}

// True when no call under the loop can reach a library that might evaluate
// this tree again while the loop code holds its state: every call, and every
// call of the user functions they reach, is bound to a user function or to a
// general table, or not bound at all.
bool evl_loop_code::calls_stay_in_language() const {
    if (calls.empty()) return true;
    std::vector<const evl_user_function*> todo;
    std::vector<const evl_user_function*> seen;
    auto fits = [&](const evl_xfn_binding& b) {
        if (!b.ops) return true;
        if (b.ops == &evl_user_function_ops) {
            auto* f = static_cast<const evl_user_function*>(b.ctx);
            if (!f) return false;
            for (const evl_user_function* g : seen)
                if (g == f) return true;
            if (seen.size() >= 256) return false;
            seen.push_back(f);
            todo.push_back(f);
            return true;
        }
        return xfn_general_row(b.ops);
    };
    for (const lc_node& nd : nodes)
        if (nd.op == op_call && !fits(static_cast<const evl_expr_fncall*>(nd.tree)->binding)) return false;
    while (!todo.empty()) {
        const evl_user_function* f = todo.back();
        todo.pop_back();
        for (const auto& dep : f->dependencies)
            if (!fits(dep->binding)) return false;
    }
    return true;
}

// The number path of a store's own code, run in line by a loop body: false
// when it does not apply, and then nothing was changed.
inline bool evl_loop_code::quick_store(const lc_node& s, std::int32_t k) {
    if (s.quick == quick_element) return store_direct(s, k);
    const lc_val& x = *s.pa;
    const lc_val& y = *s.pb;
    if (!is_number(x) || !is_number(y) || flag[static_cast<std::size_t>(s.ka)]) return false;
    const double p = x.tag == lc_val::i32 ? static_cast<double>(x.i) : x.d;
    const double q = y.tag == lc_val::i32 ? static_cast<double>(y.i) : y.d;
    double z;
    switch (s.quick) {
        case quick_add: z = p + q; break;
        case quick_sub: z = p - q; break;
        case quick_mul: z = p * q; break;
        default: z = p / q; break;
    }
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
// is a list of stores (stores_body).
template <lc_op OP, bool STORES>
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
            set_float(*v, (v->tag == lc_val::i32 ? v->i : v->d) + by);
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

const lc_val* evl_loop_code::run_for(std::int32_t n) {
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

const lc_val* evl_loop_code::assign_at(std::int32_t n) {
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
            const std::int32_t i = x.tag == lc_val::i32 ? x.i : double_to_int32(x.d);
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
        if (pos >= vec->size() && pos >= cap) return fail("#INDEX#");
        try {
            if (pos >= vec->size()) {
                anyval zero = anyval_make_int(0);
                anyval_grow(*vec, pos + 1, zero.get());
            }
        } catch (const std::bad_alloc&) {
            return fail("#INDEX#");
        }
        anyval& e = (*vec)[pos];
        if (v.tag == lc_val::obj || v.o) {
            if (e.get() != v.o.get()) share_into(e, v.o.get());
            anyval_note_store(h.o.get(), v.o.get());
        } else {
            // An element number that only the vector holds takes the new
            // number in place: nobody can tell it from a new object.
            anyval fresh = make_object(v, &e);
            if (fresh.get() != e.get()) e = std::move(fresh);
        }
    } else if (std::string* s = string_of(h)) {
        char byte = '?';
        switch (type_of(v)) {
            case anyval_type_int:
            case anyval_type_float: {
                std::int32_t b;
                if (rd_int(v, b)) byte = static_cast<char>(static_cast<std::uint32_t>(b) & 0xFFu);
                break;
            }
            case anyval_type_string: {
                const std::string* t = string_of(v);
                if (t && !t->empty()) byte = (*t)[0];
                break;
            }
            default:
                break;
        }
        if (pos >= s->size() && pos >= cap) return fail("#INDEX#");
        try {
            if (pos >= s->size()) s->resize(pos + 1, '\0');
        } catch (const std::bad_alloc&) {
            return fail("#INDEX#");
        }
        (*s)[pos] = byte;
    } else {
        return fail("#INDEX#");
    }
    store(nd);
    return &h;
}

const lc_val* evl_loop_code::binary(std::int32_t n) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    std::uint16_t& fl = flag[static_cast<std::size_t>(n)];
    fl = 0;
    const std::int32_t a = nd.ka, b = nd.kb;
    const lc_val* l = ev(a);
    if (!l) return nullptr;
    lc_val held;
    if (nd.right_stores) {
        put(held, *l);
        l = &held;
    }
    const lc_val* r = ev(b);
    if (!r) return nullptr;
    if (!apply(n, *l, *r)) return nullptr;
    fl = flag[static_cast<std::size_t>(a)] && flag[static_cast<std::size_t>(b)];
    return &slot[static_cast<std::size_t>(n)];
}

const lc_val* evl_loop_code::apply(std::int32_t n, const lc_val& x, const lc_val& y) {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    lc_val& self = slot[static_cast<std::size_t>(n)];
    const bool numbers = is_number(x) && is_number(y);
    auto dx = [&] { double d; rd_double(x, d); return d; };
    auto dy = [&] { double d; rd_double(y, d); return d; };
    auto num = [](const lc_val& v) { return v.tag == lc_val::i32 ? static_cast<double>(v.i) : v.d; };
    switch (nd.op) {
        case op_add:
            return add(n, x, y);
        case op_sub:
            set_float(self, numbers ? num(x) - num(y) : dx() - dy());
            break;
        case op_mul:
            set_float(self, numbers ? num(x) * num(y) : dx() * dy());
            break;
        case op_div:
            set_float(self, numbers ? num(x) / num(y) : dx() / dy());
            break;
        case op_rem: {
            const std::int32_t p = int_or_zero(x);
            std::int32_t q;
            const bool has_q = rd_int(y, q);
            if (has_q && q != 0)
                set_int(self, static_cast<std::int32_t>(static_cast<std::uint32_t>(p) % static_cast<std::uint32_t>(q)));
            else
                set_int(self, p);
            break;
        }
        case op_and:
            set_int(self, int_or_zero(x) & int_or_zero(y));
            break;
        case op_or:
            set_int(self, int_or_zero(x) | int_or_zero(y));
            break;
        case op_xor:
            set_int(self, int_or_zero(x) ^ int_or_zero(y));
            break;
        case op_shl: {
            const unsigned s = static_cast<std::uint32_t>(int_or_zero(y)) & 31u;
            set_int(self, static_cast<std::int32_t>(static_cast<std::uint32_t>(int_or_zero(x)) << s));
            break;
        }
        case op_shr: {
            const unsigned s = static_cast<std::uint32_t>(int_or_zero(y)) & 31u;
            const std::int32_t p = int_or_zero(x);
            set_int(self, p >= 0 ? p >> s : ~(~p >> s));
            break;
        }
        case op_index:
            return index(n, x, y);
        default: {
            // The comparisons.
            double p, q;
            int order = 0;
            bool by_order = false;
            if (numbers) {
                p = num(x);
                q = num(y);
            } else {
                const std::string* s = string_of(x);
                const std::string* t = string_of(y);
                if (s && t) {
                    const int c = std::strcmp(s->c_str(), t->c_str());
                    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
                    by_order = true;
                    p = q = 0.0;
                } else {
                    rd_double(x, p);
                    rd_double(y, q);
                }
            }
            bool holds;
            switch (nd.op) {
                case op_eq:
                    holds = by_order ? order == 0 : p == q;
                    break;
                case op_ne:
                    holds = by_order ? order != 0 : p != q;
                    break;
                case op_lt:
                    holds = by_order ? order < 0 : p < q;
                    break;
                case op_le:
                    holds = by_order ? order <= 0 : p <= q;
                    break;
                case op_gt:
                    holds = by_order ? order > 0 : p > q;
                    break;
                default:
                    holds = by_order ? order >= 0 : p >= q;
                    break;
            }
            set_int(self, holds ? 1 : 0);
            break;
        }
    }
    return &self;
}

const lc_val* evl_loop_code::add(std::int32_t n, const lc_val& l, const lc_val& r) {
    lc_val& self = slot[static_cast<std::size_t>(n)];
    if (is_number(l) && is_number(r)) {
        const double x = l.tag == lc_val::i32 ? l.i : l.d;
        const double y = r.tag == lc_val::i32 ? r.i : r.d;
        set_float(self, x + y);
        return &self;
    }
    const std::string* ls = string_of(l);
    const std::string* rs_ = string_of(r);
    if (ls || rs_) {
        if (!evl_text_fits(evl_text_bound(ls), evl_text_bound(rs_))) return fail(evl_memory_error);
        // Our own last string, when nobody else can see it change: held only
        // by this slot, or also by the cell it is about to be stored in again.
        anyval_imp* own = self.tag == lc_val::obj ? self.o.get() : nullptr;
        if (own && is_plain_string(own)) {
            const std::int32_t holders = own->ref_count();
            const std::int32_t sr = nodes[static_cast<std::size_t>(n)].store_reg;
            const bool alone = holders == 1 ||
                               (holders == 2 && sr >= 0 && reg[static_cast<std::size_t>(sr)].o.get() == own &&
                                reg[static_cast<std::size_t>(sr)].tag == lc_val::obj);
            if (!alone) own = nullptr;
        } else {
            own = nullptr;
        }
        if (own) {
            std::string& text = static_cast<anyval_imp_string*>(own)->value;
            const bool left_is_own = l.tag == lc_val::obj && l.o.get() == own;
            const bool right_is_own = r.tag == lc_val::obj && r.o.get() == own;
            std::string scratch;
            if (left_is_own) {
                if (right_is_own) {
                    scratch = text;
                    text.append(scratch);
                } else if (const std::string* rs = string_of(r); rs && is_plain_string(r.o.get())) {
                    text.append(*rs);
                } else {
                    text_of(r, scratch);
                    text.append(scratch);
                }
            } else if (right_is_own) {
                text_of(l, scratch);
                text.insert(0, scratch);
            } else {
                std::string tail;
                text_of(r, tail);
                text_of(l, text);
                text.append(tail);
            }
            return &self;
        }
        std::string a, b;
        text_of(l, a);
        text_of(r, b);
        a += b;
        self.o = anyval_make_string(std::move(a));
        self.tag = lc_val::obj;
        return &self;
    }
    double x, y;
    if (!rd_double(l, x)) x = 0.0;
    if (!rd_double(r, y)) y = 0.0;
    set_float(self, x + y);
    return &self;
}

const lc_val* evl_loop_code::index(std::int32_t n, const lc_val& l, const lc_val& r) {
    lc_val& self = slot[static_cast<std::size_t>(n)];
    const std::int32_t i = int_or_zero(r);
    if (anyval_vector* v = vector_of(l)) {
        if (i < 0 || static_cast<std::size_t>(i) >= v->size()) return fail("#INDEX#");
        const anyval& e = (*v)[static_cast<std::size_t>(i)];
        if (!e) {
            set_int(self, 0);
        } else {
            const std::type_info* t = &typeid(*e);
            if (t == &typeid(anyval_imp_int)) {
                set_int(self, static_cast<const anyval_imp_int*>(e.get())->value);
            } else if (t == &typeid(anyval_imp_float)) {
                set_float(self, static_cast<const anyval_imp_float*>(e.get())->value);
            } else {
                if (self.o.get() != e.get()) self.o = e;
                self.tag = lc_val::obj;
            }
        }
        return &self;
    }
    if (std::string* s = string_of(l)) {
        if (i < 0 || static_cast<std::size_t>(i) >= s->size()) return fail("#INDEX#");
        set_int(self, static_cast<unsigned char>((*s)[static_cast<std::size_t>(i)]));
        return &self;
    }
    return fail("#INDEX#");
}

// ---- the operators, made for the kinds of their operands --------------------

namespace {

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

[[gnu::always_inline]] inline double num(const lc_val& v) { return v.tag == lc_val::i32 ? static_cast<double>(v.i) : v.d; }

template <lc_op OP>
[[gnu::always_inline]] inline double arithmetic(double p, double q) {
    if constexpr (OP == op_add)
        return p + q;
    else if constexpr (OP == op_sub)
        return p - q;
    else if constexpr (OP == op_mul)
        return p * q;
    else
        return p / q;
}

template <lc_op OP>
[[gnu::always_inline]] inline void on_numbers(lc_val& self, const lc_val& x, const lc_val& y) {
    const double p = num(x), q = num(y);
    if constexpr (OP == op_add || OP == op_sub || OP == op_mul || OP == op_div)
        set_float(self, arithmetic<OP>(p, q));
    else if constexpr (OP == op_eq)
        set_int(self, p == q);
    else if constexpr (OP == op_ne)
        set_int(self, p != q);
    else if constexpr (OP == op_lt)
        set_int(self, p < q);
    else if constexpr (OP == op_le)
        set_int(self, p <= q);
    else if constexpr (OP == op_gt)
        set_int(self, p > q);
    else
        set_int(self, p >= q);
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
        else if (!c.apply(n, *l, *r))
            return nullptr;
    }
    c.flag[static_cast<std::size_t>(n)] =
        (KA == k_node ? c.flag[static_cast<std::size_t>(nd.ka)] : 1) & (KB == k_node ? c.flag[static_cast<std::size_t>(nd.kb)] : 1);
    return &self;
}

template <lc_op OP, int KA, int KB>
const lc_val* binary_of(evl_loop_code& c, std::int32_t n) {
    return binary_step<OP, KA, KB>(c, n);
}

template <lc_op OP>
lc_fn binary_for(int ka, int kb) {
    static const lc_fn table[3][3] = {
        {binary_of<OP, k_node, k_node>, binary_of<OP, k_node, k_ref>, binary_of<OP, k_node, k_const>},
        {binary_of<OP, k_ref, k_node>, binary_of<OP, k_ref, k_ref>, binary_of<OP, k_ref, k_const>},
        {binary_of<OP, k_const, k_node>, binary_of<OP, k_const, k_ref>, binary_of<OP, k_const, k_const>},
    };
    return table[ka][kb];
}

// cmp(v[i], y): an element that is a plain number is read and compared in
// one step, the element read leaving its slot and flag as its own code would.
// Out of line, so that the number path needs few registers.
template <lc_op OP, int KB>
[[gnu::noinline]] const lc_val* index_compare_general(evl_loop_code& c, std::int32_t n) {
    return binary_of<OP, k_node, KB>(c, n);
}

template <lc_op OP, int KB>
const lc_val* index_compare_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    const std::int32_t ix = nd.ka;
    std::uint16_t* const F = c.flag.data();
    const lc_val& h = c.reg[static_cast<std::size_t>(c.nodes[static_cast<std::size_t>(ix)].ra)];
    const lc_val& x = *nd.pa;
    const lc_val& y = *nd.pb;
    const anyval_imp* hp = h.o.get();
    if (!F[ix] && h.tag == lc_val::obj && is_number(x) && is_number(y) && &typeid(*hp) == &typeid(anyval_imp_vector)) {
        const std::int32_t i = x.tag == lc_val::i32 ? x.i : double_to_int32(x.d);
        const anyval_vector& vec = static_cast<const anyval_imp_vector*>(hp)->value;
        if (i >= 0 && static_cast<std::size_t>(i) < vec.size()) {
            const anyval_imp* e = vec[static_cast<std::size_t>(i)].get();
            const std::type_info* t = e ? &typeid(*e) : nullptr;
            lc_val& xs = c.slot[static_cast<std::size_t>(ix)];
            if (t == &typeid(anyval_imp_int) || t == &typeid(anyval_imp_float)) {
                if (t == &typeid(anyval_imp_int))
                    set_int(xs, static_cast<const anyval_imp_int*>(e)->value);
                else
                    set_float(xs, static_cast<const anyval_imp_float*>(e)->value);
                F[ix] = 1;
                lc_val& self = c.slot[static_cast<std::size_t>(n)];
                on_numbers<OP>(self, xs, y);
                F[n] = 1;
                return &self;
            }
        }
    }
    return index_compare_general<OP, KB>(c, n);
}

template <lc_op OP>
lc_fn index_compare_for(int kb) {
    return kb == k_ref ? index_compare_of<OP, k_ref> : index_compare_of<OP, k_const>;
}

const lc_val* generic_eval(evl_loop_code& c, std::int32_t n) { return c.eval(n); }
const lc_val* loop_of(evl_loop_code& c, std::int32_t n) { return c.run_for(n); }
const lc_val* element_store_of(evl_loop_code& c, std::int32_t n) { return c.assign_at(n); }

const lc_val* call_of(evl_loop_code& c, std::int32_t n) { return c.call(n); }

// Never flagged, so every operator over it runs again on the next call.
const lc_val* arg_of(evl_loop_code& c, std::int32_t n) {
    const std::int32_t k = c.nodes[static_cast<std::size_t>(n)].reg;
    if (k >= c.cur_nargs) return c.fail("#INDEX#");
    return &c.cur_args[k];
}

const lc_val* if_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    c.flag[static_cast<std::size_t>(n)] = 0;
    const std::int32_t k = nd.ka;
    const lc_val* cond = c.ev(k);
    if (!cond) return nullptr;
    const std::int32_t b = truth(*cond) ? nd.kb : c.kids[static_cast<std::size_t>(nd.first + 2)];
    const lc_val* v = c.ev(b);
    if (!v) return nullptr;
    // The condition's flag as it is after the branch ran.
    if (!c.flag[static_cast<std::size_t>(k)] || !c.flag[static_cast<std::size_t>(b)]) return v;
    lc_val& self = c.slot[static_cast<std::size_t>(n)];
    put(self, *v);
    c.flag[static_cast<std::size_t>(n)] = 1;
    return &self;
}

const lc_val* seq2_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    std::uint16_t* const F = c.flag.data();
    F[n] = 0;
    if (!c.ev(nd.ka)) return nullptr;
    const bool first = F[nd.ka] != 0;
    const lc_val* last = c.ev(nd.kb);
    if (!last) return nullptr;
    if (!first || !F[nd.kb]) return last;  // read at once by the parent; no flag, so never kept
    lc_val& self = c.slot[static_cast<std::size_t>(n)];
    put(self, *last);
    F[n] = 1;
    return &self;
}

const lc_val* seq_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    c.flag[static_cast<std::size_t>(n)] = 0;
    bool all = true;
    const lc_val* last = nullptr;
    const std::int32_t* k = c.kids.data() + nd.first;
    for (std::int32_t i = 0; i < nd.count; ++i) {
        last = c.ev(k[i]);
        if (!last) return nullptr;
        all = all && c.flag[static_cast<std::size_t>(k[i])];
    }
    lc_val& self = c.slot[static_cast<std::size_t>(n)];
    if (!last) {
        set_int(self, 0);
        c.flag[static_cast<std::size_t>(n)] = 1;
        return &self;
    }
    if (!all) return last;  // read at once by the parent; no flag, so never kept
    put(self, *last);
    c.flag[static_cast<std::size_t>(n)] = 1;
    return &self;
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
            const double z = arithmetic<OP>(num(*x), num(*y));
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
    lc_val& r = c.reg[static_cast<std::size_t>(nd.reg)];
    put(r, *v);
    c.store(nd);
    if (nd.clears_value) c.flag[static_cast<std::size_t>(nd.ka)] = 0;
    return &r;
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

const lc_val* store_of(evl_loop_code& c, std::int32_t n) {
    const lc_node& nd = c.nodes[static_cast<std::size_t>(n)];
    const lc_val* v = c.ev(nd.ka);
    if (!v) return nullptr;
    lc_val& r = c.reg[static_cast<std::size_t>(nd.reg)];
    put(r, *v);
    c.store(nd);
    if (nd.clears_value) c.flag[static_cast<std::size_t>(nd.ka)] = 0;
    return &r;
}

}  // namespace

// for v = a to b: the step stores v + 1 back into v; the condition compares
// reads and constants.
void evl_loop_code::find_counting(lc_node& loop) {
    auto at = [this](std::int32_t k) -> const lc_node* { return k >= 0 ? &nodes[static_cast<std::size_t>(k)] : nullptr; };
    const lc_node* cond = at(kids[static_cast<std::size_t>(loop.first + 1)]);
    if (cond && cond->op >= op_eq && cond->op <= op_ge) {
        auto direct = [this](std::int32_t k) {
            const lc_op op = nodes[static_cast<std::size_t>(k)].op;
            return op == op_ref || op == op_const;
        };
        loop.cond_direct = !track_refs && direct(cond->ka) && direct(cond->kb);
    }
    const lc_node* step = at(kids[static_cast<std::size_t>(loop.first + 2)]);
    if (!step || step->op != op_assign) return;
    const lc_node* sum = at(step->ka);
    if (!sum || sum->op != op_add) return;
    const lc_node* a = at(sum->ka);
    const lc_node* b = at(sum->kb);
    if (a->op != op_ref || a->reg != step->reg || b->op != op_const) return;
    const anyval& c = b->tree->result;
    if (!c) return;
    if (&typeid(*c) == &typeid(anyval_imp_int))
        loop.step_by = static_cast<const anyval_imp_int*>(c.get())->value;
    else if (&typeid(*c) == &typeid(anyval_imp_float))
        loop.step_by = static_cast<const anyval_imp_float*>(c.get())->value;
    else
        return;
    loop.counting = true;
}

// A body of stores (declarations are stores whose flag is set, so they are
// not among them): a sequence, or one store that the loop runs in line.
void evl_loop_code::find_stores_body(lc_node& loop) {
    auto plain_store = [this](std::int32_t k) {
        const lc_op op = nodes[static_cast<std::size_t>(k)].op;
        return op == op_assign || op == op_assign_at;
    };
    const std::int32_t body = kids[static_cast<std::size_t>(loop.first + 3)];
    const lc_node& bn = nodes[static_cast<std::size_t>(body)];
    if (plain_store(body) && bn.quick) {
        loop.stores_body = true;
        loop.body_first = loop.first + 3;
        loop.body_count = 1;
    } else if (bn.op == op_seq && bn.count > 0) {
        bool all_stores = true;
        for (std::int32_t i = 0; i < bn.count; ++i) all_stores = all_stores && plain_store(kid(bn, i));
        if (all_stores) {
            loop.stores_body = true;
            loop.body_first = bn.first;
            loop.body_count = bn.count;
        }
    }
}

void evl_loop_code::choose_code() {
    for (lc_node& nd : nodes) {
        if (nd.op == op_for) find_counting(nd);
        auto kind_of = [this](std::int32_t k) {
            if (k < 0) return static_cast<int>(k_node);
            const lc_op op = nodes[static_cast<std::size_t>(k)].op;
            if (op == op_ref && !track_refs) return static_cast<int>(k_ref);
            if (op == op_const) return static_cast<int>(k_const);
            return static_cast<int>(k_node);
        };
        const int ka = kind_of(nd.ka), kb = kind_of(nd.kb);
        if (ka == k_ref) nd.ra = nodes[static_cast<std::size_t>(nd.ka)].reg;
        if (kb == k_ref) nd.rb = nodes[static_cast<std::size_t>(nd.kb)].reg;
        switch (nd.op) {
            case op_add: nd.fn = binary_for<op_add>(ka, kb); break;
            case op_sub: nd.fn = binary_for<op_sub>(ka, kb); break;
            case op_mul: nd.fn = binary_for<op_mul>(ka, kb); break;
            case op_div: nd.fn = binary_for<op_div>(ka, kb); break;
            case op_eq: nd.fn = binary_for<op_eq>(ka, kb); break;
            case op_ne: nd.fn = binary_for<op_ne>(ka, kb); break;
            case op_lt: nd.fn = binary_for<op_lt>(ka, kb); break;
            case op_le: nd.fn = binary_for<op_le>(ka, kb); break;
            case op_gt: nd.fn = binary_for<op_gt>(ka, kb); break;
            case op_ge: nd.fn = binary_for<op_ge>(ka, kb); break;
            case op_index: nd.fn = binary_for<op_index>(ka, kb); break;
            case op_for: nd.fn = loop_of; break;
            case op_assign: {
                nd.fn = store_of;
                const lc_node& v = nodes[static_cast<std::size_t>(nd.ka)];
                const int va = kind_of(v.ka), vb = kind_of(v.kb);
                lc_fn fused = nullptr;
                std::uint8_t quick = quick_none;
                switch (v.op) {
                    case op_add: fused = store_binary_for<op_add>(va, vb); quick = quick_add; break;
                    case op_sub: fused = store_binary_for<op_sub>(va, vb); quick = quick_sub; break;
                    case op_mul: fused = store_binary_for<op_mul>(va, vb); quick = quick_mul; break;
                    case op_div: fused = store_binary_for<op_div>(va, vb); quick = quick_div; break;
                    default: break;
                }
                if (fused) {
                    nd.fn = fused;
                    // A constant operand that is not a number never takes the
                    // number path, so the loop does not try it.
                    auto number_or_read = [this](std::int32_t k) {
                        const lc_node& o = nodes[static_cast<std::size_t>(k)];
                        if (o.op != op_const) return true;
                        const anyval_imp* p = o.tree->result.get();
                        return p && (&typeid(*p) == &typeid(anyval_imp_int) || &typeid(*p) == &typeid(anyval_imp_float));
                    };
                    if (number_or_read(v.ka) && number_or_read(v.kb)) nd.quick = quick;
                }
                break;
            }
            case op_seq: nd.fn = nd.count == 2 ? seq2_of : seq_of; break;
            case op_call: nd.fn = call_of; break;
            case op_arg: nd.fn = arg_of; break;
            case op_if: nd.fn = if_of; break;
            case op_assign_at:
                nd.fn = element_store_of;
                nd.element_direct = ka != k_node && kb != k_node;
                if (nd.element_direct) nd.quick = quick_element;
                break;
            default: nd.fn = generic_eval; break;
        }
        if (nd.op >= op_eq && nd.op <= op_ge && ka == k_node && kb != k_node) {
            const lc_node& x = nodes[static_cast<std::size_t>(nd.ka)];
            if (x.op == op_index && kind_of(x.ka) == k_ref && kind_of(x.kb) != k_node) {
                nd.index_compare = true;
                switch (nd.op) {
                    case op_eq: nd.fn = index_compare_for<op_eq>(kb); break;
                    case op_ne: nd.fn = index_compare_for<op_ne>(kb); break;
                    case op_lt: nd.fn = index_compare_for<op_lt>(kb); break;
                    case op_le: nd.fn = index_compare_for<op_le>(kb); break;
                    case op_gt: nd.fn = index_compare_for<op_gt>(kb); break;
                    default: nd.fn = index_compare_for<op_ge>(kb); break;
                }
            }
        }
    }
    for (lc_node& nd : nodes)
        if (nd.op == op_for) find_stores_body(nd);
}

int evl_run_loop_code(evl_loop_code* code, bool& all_cached, std::string& error) {
    if (!code->calls_stay_in_language() || !code->import_state()) return -1;
    code->error = &error;
    code->element_cap = evl_element_cap();
    const lc_val* v;
    try {
        v = code->run_for(0);
    } catch (...) {
        code->export_state();
        throw;
    }
    all_cached = code->flag[0] != 0;
    code->export_state();
    return v ? 1 : 0;
}
