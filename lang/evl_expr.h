// The expression tree: nodes, variable cells, evaluation through the result cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/anyval.h"
#include "core/hot_tls.h"
#include "core/run_clock.h"
#include "core/stack_guard.h"
#include "lang/evl_numbers.h"

class evl_expr;

// Counts every change of a tree's shape anywhere (nodes made or destroyed,
// children attached, readers entered or left), so a decision that rests on the
// shape alone can be kept until the next change.
std::uint64_t evl_tree_epoch() noexcept;
void evl_tree_changed() noexcept;

// Counts, per thread, the times a node's flag was set while a child of it
// was clear. Until the next such time, every set flag on a reader's way up
// rests on a set flag below it, down to a reader whose own flag was set: a
// store then needs to walk up only from the readers set since its last walk.
// The thread's mark sits in the high bits, so that counts of two threads
// never meet.
// Counted only while some cell notes its readers (has many of them): a cell
// that starts noting walks all its readers first.
extern PW_HOT_TLS thread_local constinit std::uint64_t t_evl_flag_gaps;
extern std::atomic<std::int32_t> evl_noting_cells;
inline bool evl_gaps_counted() noexcept { return evl_noting_cells.load(std::memory_order_relaxed) != 0; }
inline void evl_note_flag_gap() noexcept {
    if (evl_gaps_counted()) [[unlikely]]
        ++t_evl_flag_gaps;
}
std::uint64_t evl_flag_gap_count() noexcept;
// For tests: with the check on, cells made meanwhile note their readers
// however few they are, and every store that walks only the readers set
// since its last walk walks all of them afterwards too and counts each flag
// that this second walk still finds set.
void evl_set_flag_walk_check(bool on) noexcept;
std::uint64_t evl_flag_walk_misses() noexcept;

// The storage cell of one variable of a compiled text. The readers are the
// variable nodes bound to it; they hold the cell, the cell does not hold them.
class evl_expr_localvar : public rc_object {
public:
    ~evl_expr_localvar() override;

    static rc_ptr<evl_expr_localvar> make() { return rc_make<evl_expr_localvar>(); }

    // Clears the cache flags of every reader and of all their ancestors.
    // Inline (defined below evl_expr): every store runs it.
    inline void invalidate_readers();

    // Variable nodes enter themselves when made and leave when destroyed, so
    // the list never points at a node that is gone.
    void add_reader(evl_expr* node);
    void remove_reader(evl_expr* node) noexcept;
    // A reader's flag was just set (defined below evl_expr).
    inline void note_cached(evl_expr* node) noexcept;

    std::vector<evl_expr*> readers;
    anyval value;

private:
    void invalidate_noted();

    // Up to this many readers, a store walks up from all of them: that costs
    // less than noting which were set.
    static constexpr std::size_t few_readers = 16;
    // More readers than few_readers: the flags set are noted.
    bool tracks_ = false;
    // The first fresh_count_ slots: the readers whose flags were set since the
    // last walk, each once. As many slots as readers, so noting never fails.
    std::uint32_t fresh_count_ = 0;
    std::vector<evl_expr*> fresh_;
    // The gap count and tree shape of the last walk over all readers; 0: none yet.
    std::uint64_t walked_gaps_ = 0;
    std::uint64_t walked_epoch_ = 0;
};

// Bookkeeping of a count of a value's holders among nodes: each node with
// children is counted once.
struct evl_holder_walk {
    static constexpr int max_seen = 16;
    static constexpr int max_slots = 8;
    // False when the walk would need more room than it keeps.
    bool add(const evl_expr* node) noexcept;
    // Counts into known the nodes on the chains from the cell's readers up that
    // hold value, each chain ending at stop or at the first node that does not;
    // stops early once known reaches holders.
    bool count_reader_chains(const evl_expr_localvar* cell, const anyval_imp* value, const evl_expr* stop,
                             std::int32_t& known, std::int32_t holders) noexcept;

    // Records where a counted holder keeps the value (while there is room).
    void note(const anyval* slot) noexcept {
        if (n_slots < max_slots) slots[n_slots] = slot;
        ++n_slots;
    }

    const evl_expr* seen[max_seen];
    int n_seen = 0;
    const anyval* slots[max_slots];
    int n_slots = 0;
};

// Base of every node. A node holds its children and its result; the parent
// pointer holds nothing.
class evl_expr : public rc_object {
public:
    ~evl_expr() override;
    // Compiled texts count against the memory budget of the run that compiles
    // them (its template's directives, READLIST's lines), as values do.
    static constexpr bool rc_held_counted = true;
    static void* operator new(std::size_t size) { return static_malloc_allocator::alloc_held(size); }
    static void operator delete(void* p, std::size_t size) noexcept { static_malloc_allocator::free_held(p, size); }

    // The class's own evaluation; only evl_eval calls it. The base fails with "#BADFN#".
    virtual bool evaluate(std::string& error);

    // Child i, or null when the slot is empty or missing.
    evl_expr* child(std::size_t i) const noexcept { return i < children.size() ? children[i].get() : nullptr; }

    // Tree building: both attach the child (its parent becomes this node) and
    // widen this node's offsets over the child's.
    void append_child(rc_ptr<evl_expr> node);
    // Sets slot pos (the list grows with empty slots as needed), detaching what was there.
    void set_child(std::size_t pos, rc_ptr<evl_expr> node);
    // Widens the covered text span over [first, last); -1 stands for none.
    void widen_offsets(std::int32_t first, std::int32_t last) noexcept;

    evl_expr* parent = nullptr;
    std::vector<rc_ptr<evl_expr>> children;
    anyval result;
    std::int32_t first_offset = -1;
    std::int32_t last_offset = -1;
    bool cached = false;
    // Set while the node's own evaluation runs, for the kinds below that mark
    // themselves, and only when the parent is marked too (or there is none):
    // a marked node and all its ancestors are running and set their flags
    // from their children when they finish, so an invalidation walk stops
    // there; and none of them reads a child's result later than right after
    // evaluating that child.
    bool in_eval = false;

    enum kind_t : std::uint8_t {
        kind_other = 0,
        kind_prompt = 1,  // root, sequence, if, loop: mark themselves
        kind_assign = 2,  // evl_expr_var_assign: marks itself when it has no index
    };
    kind_t kind = kind_other;
    // A reader of a cell that notes its readers, set since the last walk but
    // not yet in the cell's list of them: one test on the reader's own byte.
    bool unnoted = false;

protected:
    evl_expr() = default;
    explicit evl_expr(kind_t k) : kind(k) {}

    // Every evaluation that goes deeper (to its children) starts with this
    // test, so no nesting reaches the end of the stack: the node fails with
    // the recursion error of the running function instead.
    [[gnu::always_inline]] bool stack_spent(std::string& error) {
        if (stack_has_room()) [[likely]]
            return false;
        fail_too_deep(error);
        return true;
    }
    void fail_too_deep(std::string& error);

    // New int or float results. A result object that no other holder can
    // tell apart from a new one is rewritten in place instead of being
    // replaced, which keeps evaluation free of allocation in loops; only nodes
    // whose results are always their own plain values use these. Inline:
    // they run on every step that makes a number.
    void store_int(std::int32_t v) {
        anyval_imp* r = result.get();
        if (r && &typeid(*r) == &typeid(anyval_imp_int) && (r->ref_count() == 1 || result_rewritable()))
            static_cast<anyval_imp_int*>(r)->value = v;
        else
            anyval_set_int(result, v);
    }
    void store_float(double v) {
        anyval_imp* r = result.get();
        if (r && &typeid(*r) == &typeid(anyval_imp_float) && (r->ref_count() == 1 || result_rewritable()))
            static_cast<anyval_imp_float*>(r)->value = v;
        else
            anyval_set_float(result, v);
    }
    void store_text(std::string&& text);
    // The node's own string result when it may be rewritten in place, else null.
    std::string* rewritable_text() noexcept;
    // own = text of l followed by text of r; holder is own's value object.
    static void join_texts(std::string& own, const anyval_imp* holder, const anyval_imp& l, const anyval_imp& r);

    // True when the result object is held only by this node, by running
    // ancestors that replace their results when they finish, and by the cell
    // that the parent assignment is about to store it in again with the nodes
    // that the assignment invalidates before anyone reads them again.
    bool result_rewritable() const noexcept;
    // The same test for a value r that the node holds once in place of its
    // result (a call's argument vector holding its first argument).
    bool held_like_result(const anyval_imp* r) const noexcept;

private:
    // The full count of result_rewritable.
    bool walk_holders(const anyval_imp* r, std::int32_t holders) const noexcept;

    // Where the other holders were found the last time the walk answered
    // true, for the tree shape of rewrite_epoch_ (0: nothing kept). While the
    // shape is the same, those places are safe holders; when they all still
    // hold the result and account for every reference, the walk would answer
    // true again.
    mutable std::uint64_t rewrite_epoch_ = 0;
    mutable std::int32_t rewrite_count_ = 0;
    mutable const anyval* rewrite_slots_[evl_holder_walk::max_slots];
};

// Inline: it runs on every loop step that stores a new number.
inline bool evl_holder_walk::count_reader_chains(const evl_expr_localvar* cell, const anyval_imp* value, const evl_expr* stop,
                                          std::int32_t& known, std::int32_t holders) noexcept {
    for (const evl_expr* m : cell->readers) {
        for (const evl_expr* q = m; q && q != stop && q->result.get() == value; q = q->parent) {
            // Only a node with children can be reached twice.
            if (!q->children.empty()) {
                bool dup = false;
                for (int k = 0; k < n_seen; ++k)
                    if (seen[k] == q) dup = true;
                if (dup) break;
                if (!add(q)) return false;
            }
            note(&q->result);
            // Every reference is accounted for: nobody else can hold it.
            if (++known == holders) return true;
        }
    }
    return true;
}

inline void evl_expr_localvar::note_cached(evl_expr* node) noexcept {
    if (!node->unnoted) [[likely]]
        return;
    fresh_[fresh_count_++] = node;
    node->unnoted = false;
}

// The node's flag was just set: when a child of it is clear, the stores below
// that child must walk every reader again.
inline void evl_note_set_flag(const evl_expr* node) noexcept {
    if (!evl_gaps_counted()) [[likely]]
        return;
    for (const auto& c : node->children)
        if (c && !c->cached) {
            evl_note_flag_gap();
            return;
        }
}

// Evaluates a node through its cache: a cached node is answered without work.
// On failure the error text holds the first error of the evaluation.
bool evl_eval_node(evl_expr* node, std::string& error);
// The failing ends of evl_eval: a missing node, a failed evaluation, no result.
bool evl_eval_missing(std::string& error);
bool evl_eval_failed(std::string& error);
bool evl_eval_no_result(std::string& error);
inline bool evl_eval(evl_expr* node, std::string& error) {
    if (!node) [[unlikely]]
        return evl_eval_missing(error);
    if (!node->cached && !node->evaluate(error)) [[unlikely]]
        return evl_eval_failed(error);
    if (!node->result) [[unlikely]]
        return evl_eval_no_result(error);
    return true;
}

// Clears the cache flag of the node and of every ancestor. A running node and
// its ancestors (all running) set their flags from their children when they
// finish: clearing them changes nothing.
inline void evl_invalidate_chain(evl_expr* node) noexcept {
    for (; node && !node->in_eval; node = node->parent) node->cached = false;
}

inline void evl_expr_localvar::invalidate_readers() {
    if (tracks_) [[unlikely]]
        return invalidate_noted();
    for (evl_expr* node : readers) evl_invalidate_chain(node);
}

// The most elements (or bytes) an element assignment may grow a vector (or
// string) to; an index at or past it fails with "#INDEX#".
constexpr std::size_t evl_default_element_cap = 16777216;
std::size_t evl_element_cap() noexcept;
void evl_set_element_cap(std::size_t cap) noexcept;

// Fuzz targets are built with PW_FUZZ_STEP_BUDGET and bound the passes of all
// loops (tests/fuzz/step_budget.cpp): once it answers true, every further pass
// fails its loop with evl_steps_spent_text. The product has no such bound, and
// the check compiles to nothing.
#ifdef PW_FUZZ_STEP_BUDGET
bool evl_fuzz_step_spent() noexcept;
#else
constexpr bool evl_fuzz_step_spent() noexcept { return false; }
#endif
inline constexpr const char evl_steps_spent_text[] = "#LOOP:STEPS#";
// The text of a step refused because the run is past its time limit.
inline constexpr const char evl_time_spent_text[] = "#RUN:TIME#";
// One step of evaluation (a loop pass, a call): the text that refuses it, or
// null while it may run.
inline const char* evl_step_refused() noexcept {
    if (run_clock_spent()) [[unlikely]]
        return evl_time_spent_text;
    if (evl_fuzz_step_spent()) [[unlikely]]
        return evl_steps_spent_text;
    return nullptr;
}
// The most bytes one string may grow to by joining or inserting. The run's
// memory budget holds every text (a page that doubles a text in a loop fails
// that expression with evl_memory_error long before the machine's memory is
// gone), so by default one string may grow as far as the budget allows.
constexpr std::size_t evl_default_string_cap = std::size_t{1} << 62;
// Read on every join of texts, so inline.
extern std::atomic<std::size_t> evl_string_cap_now;
inline std::size_t evl_string_cap() noexcept { return evl_string_cap_now.load(std::memory_order_relaxed); }
void evl_set_string_cap(std::size_t cap) noexcept;
// True when a text of a + b bytes stays within the string cap and the run's
// budget. A small piece added to a text below 64 MiB is not tested against
// the budget before it is made: the value's count, which follows every
// growth, holds it within one growth of the text.
// Below these (set with the cap), a + b is within the cap and the piece is
// small: most joins add a short piece to a text of moderate size.
extern std::atomic<std::size_t> evl_short_text_now;
extern std::atomic<std::size_t> evl_short_piece_now;
inline bool evl_text_fits(std::size_t a, std::size_t b) noexcept {
    if (a < evl_short_text_now.load(std::memory_order_relaxed) && b < evl_short_piece_now.load(std::memory_order_relaxed))
        [[likely]]
        return true;
    const std::size_t cap = evl_string_cap();
    return b <= cap && a <= cap - b &&
           ((b < (std::size_t{1} << 16) && a < (std::size_t{1} << 26)) || held_bytes_allow(a + b));
}
// The most bytes a value's text adds to a join: a string's own; the text of
// any other kind is a number's and short.
inline std::size_t evl_text_bound(const std::string* s) noexcept { return s ? s->size() : 64; }
// The text of an evaluation that ran out of memory or past the string cap.
inline constexpr const char evl_memory_error[] = "#MEMORY#";
// The error of a store that found no element (evl_element_room): "#INDEX#"
// at or past the cap, evl_memory_error when memory ran out.
inline const char* evl_room_error(evl_room room) noexcept {
    return room == evl_room::past_cap ? "#INDEX#" : evl_memory_error;
}
// Replaces the error text (when there is one) with evl_memory_error, clears
// any pending break, continue or return, and answers false.
bool evl_out_of_memory(std::string* error) noexcept;

// Loops whose bodies the loop code can run are run by it instead of the tree
// walk (on by default). Off, every loop takes the tree walk, the reference
// that the loop code must match exactly.
bool evl_loop_code_enabled() noexcept;
void evl_set_loop_code(bool on) noexcept;

// break, continue and return leave the nodes between them and the loop or root
// that takes them as a failure without text; the signal below tells the taker
// what it is. Nothing else runs while a signal is pending, and every root
// clears it, so no signal leaves the text it was raised in.
struct evl_loop_break {
    std::int32_t code = 0;  // 1 continue, 2 break
};
struct evl_return_value {
    anyval_imp* value = nullptr;  // the return node's own result keeps the reference
};
struct evl_unwind {
    enum kind_t : std::int32_t { none = 0, loop = 1, ret = 2 };
    std::int32_t kind = none;
    evl_loop_break loop_break;
    evl_return_value return_value;
};
evl_unwind& evl_pending_unwind() noexcept;

// ---- leaves and statements -------------------------------------------------

class evl_expr_constant : public evl_expr {
public:
    explicit evl_expr_constant(anyval v) {
        result = std::move(v);
        cached = true;
    }
    static rc_ptr<evl_expr_constant> make(anyval v) { return rc_make<evl_expr_constant>(std::move(v)); }
    bool evaluate(std::string& error) override;
};

// The top of a compiled text: child 0 is the text. Takes every return.
class evl_expr_root : public evl_expr {
public:
    evl_expr_root() : evl_expr(kind_prompt) {}
    static rc_ptr<evl_expr_root> make() { return rc_make<evl_expr_root>(); }
    bool evaluate(std::string& error) override;
};

class evl_expr_seq : public evl_expr {
public:
    evl_expr_seq() : evl_expr(kind_prompt) {}
    static rc_ptr<evl_expr_seq> make() { return rc_make<evl_expr_seq>(); }
    bool evaluate(std::string& error) override;
};

// A node bound to a variable's cell: it enters itself in the cell's readers
// when made and leaves when destroyed.
class evl_expr_cell_node : public evl_expr {
public:
    ~evl_expr_cell_node() override;

    rc_ptr<evl_expr_localvar> cell;

protected:
    evl_expr_cell_node(kind_t k, rc_ptr<evl_expr_localvar> c);
};

// A read of a variable; with declares set, a declaration that stores 0 first.
class evl_expr_var_ref : public evl_expr_cell_node {
public:
    evl_expr_var_ref(rc_ptr<evl_expr_localvar> c, bool decl);
    // Makes the node and enters it in the cell's readers.
    static rc_ptr<evl_expr_var_ref> make(rc_ptr<evl_expr_localvar> c, bool decl = false) {
        return rc_make<evl_expr_var_ref>(std::move(c), decl);
    }
    bool evaluate(std::string& error) override;

    bool declares = false;
};

// cell = child 0, or cell[child 1] = child 0 when slot 1 holds an index.
class evl_expr_var_assign : public evl_expr_cell_node {
public:
    explicit evl_expr_var_assign(rc_ptr<evl_expr_localvar> c);
    // Makes the node with two empty slots and enters it in the cell's readers.
    static rc_ptr<evl_expr_var_assign> make(rc_ptr<evl_expr_localvar> c) {
        return rc_make<evl_expr_var_assign>(std::move(c));
    }
    bool evaluate(std::string& error) override;

private:
    // Stores into the cell; false with the error text when that fails.
    bool assign(std::string& error);
    // Slot 0 the value, slot 1 the index (or empty): both slots stay from
    // construction to destruction, so no bound is tested on every store.
    evl_expr* slot(std::size_t i) const noexcept { return children[i].get(); }
};

// Children: condition, then, else.
class evl_expr_if : public evl_expr {
public:
    evl_expr_if() : evl_expr(kind_prompt) {}
    static rc_ptr<evl_expr_if> make() { return rc_make<evl_expr_if>(); }
    bool evaluate(std::string& error) override;
};

class evl_loop_code;

// Four slots: 0 initial statement, 1 condition, 2 step (all optional), 3 body.
class evl_expr_for : public evl_expr {
public:
    evl_expr_for() : evl_expr(kind_prompt) { children.resize(4); }
    ~evl_expr_for() override;
    static rc_ptr<evl_expr_for> make() { return rc_make<evl_expr_for>(); }
    bool evaluate(std::string& error) override;

private:
    bool evaluate_tree(std::string& error);

    // The loop code (lang/evl_loop_code.h) made for the tree shape of
    // code_epoch_, or null when the loop takes the tree walk.
    evl_loop_code* code_ = nullptr;
    std::uint64_t code_epoch_ = 0;
    bool code_running_ = false;
};

class evl_expr_return : public evl_expr {
public:
    static rc_ptr<evl_expr_return> make() { return rc_make<evl_expr_return>(); }
    bool evaluate(std::string& error) override;
};

class evl_expr_break : public evl_expr {
public:
    static rc_ptr<evl_expr_break> make() { return rc_make<evl_expr_break>(); }
    bool evaluate(std::string& error) override;
};

class evl_expr_continue : public evl_expr {
public:
    static rc_ptr<evl_expr_continue> make() { return rc_make<evl_expr_continue>(); }
    bool evaluate(std::string& error) override;
};

// ---- operators ---------------------------------------------------------------

class evl_expr_unary : public evl_expr {
public:
    bool evaluate(std::string& error) override;
    virtual bool apply(anyval_imp& operand, std::string& error) = 0;
};

class evl_expr_binary : public evl_expr {
public:
    bool evaluate(std::string& error) override;
    virtual bool apply(anyval_imp& left, anyval_imp& right, std::string& error) = 0;

protected:
    // An operator of evl_arith computes its result on two plain numbers in
    // evaluate, without the call of apply.
    explicit evl_expr_binary(evl_arith a = evl_arith::none) : arith_(a) {}

private:
    evl_arith arith_;
};

class evl_expr_compare : public evl_expr_binary {
public:
    bool apply(anyval_imp& left, anyval_imp& right, std::string& error) final;
    virtual bool test_numbers(const double* l, const double* r) const = 0;
    // c is -1, 0 or 1, the order of two texts.
    virtual bool test_order(std::int32_t c) const = 0;
};

#define EVL_UNARY_NODE(cls)                                                \
    class cls final : public evl_expr_unary {                              \
    public:                                                                \
        static rc_ptr<cls> make() { return rc_make<cls>(); }              \
        bool apply(anyval_imp& operand, std::string& error) override;     \
    };
EVL_UNARY_NODE(evl_expr_unary_neg)
EVL_UNARY_NODE(evl_expr_unary_inv)
EVL_UNARY_NODE(evl_expr_unary_lnot)
#undef EVL_UNARY_NODE

#define EVL_BINARY_NODE(cls, arith)                                                       \
    class cls final : public evl_expr_binary {                                            \
    public:                                                                               \
        cls() : evl_expr_binary(arith) {}                                                 \
        static rc_ptr<cls> make() { return rc_make<cls>(); }                             \
        bool apply(anyval_imp& left, anyval_imp& right, std::string& error) override;    \
    };
EVL_BINARY_NODE(evl_expr_binary_add, evl_arith::add)
EVL_BINARY_NODE(evl_expr_binary_sub, evl_arith::sub)
EVL_BINARY_NODE(evl_expr_binary_mul, evl_arith::mul)
EVL_BINARY_NODE(evl_expr_binary_div, evl_arith::div)
EVL_BINARY_NODE(evl_expr_binary_rem, evl_arith::none)
EVL_BINARY_NODE(evl_expr_binary_and, evl_arith::none)
EVL_BINARY_NODE(evl_expr_binary_or, evl_arith::none)
EVL_BINARY_NODE(evl_expr_binary_xor, evl_arith::none)
EVL_BINARY_NODE(evl_expr_binary_shl, evl_arith::none)
EVL_BINARY_NODE(evl_expr_binary_shr, evl_arith::none)
// Children: the indexed value, the index.
EVL_BINARY_NODE(evl_expr_index, evl_arith::none)
#undef EVL_BINARY_NODE

#define EVL_COMPARE_NODE(cls, op)                                                                  \
    class cls final : public evl_expr_compare {                                                    \
    public:                                                                                        \
        static rc_ptr<cls> make() { return rc_make<cls>(); }                                      \
        bool test_numbers(const double* l, const double* r) const override { return evl_holds<op>(*l, *r); } \
        bool test_order(std::int32_t c) const override { return evl_order_holds<op>(c); }         \
    };
EVL_COMPARE_NODE(evl_expr_compare_eq, evl_compare::eq)
EVL_COMPARE_NODE(evl_expr_compare_ne, evl_compare::ne)
EVL_COMPARE_NODE(evl_expr_compare_lt, evl_compare::lt)
EVL_COMPARE_NODE(evl_expr_compare_le, evl_compare::le)
EVL_COMPARE_NODE(evl_expr_compare_gt, evl_compare::gt)
EVL_COMPARE_NODE(evl_expr_compare_ge, evl_compare::ge)
#undef EVL_COMPARE_NODE

// Short-circuit "and" (IsOr false) and "or": child 1 runs only when child 0
// does not decide (evl_left_decides).
template <bool IsOr>
class evl_expr_logic : public evl_expr {
public:
    bool evaluate(std::string& error) override;
};

class evl_expr_binary_land final : public evl_expr_logic<false> {
public:
    static rc_ptr<evl_expr_binary_land> make() { return rc_make<evl_expr_binary_land>(); }
};

class evl_expr_binary_lor final : public evl_expr_logic<true> {
public:
    static rc_ptr<evl_expr_binary_lor> make() { return rc_make<evl_expr_binary_lor>(); }
};
