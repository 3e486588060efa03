#include "lang/evl_expr.h"

#include "lang/evl_loop_code.h"
#include "lang/evl_user_function.h"

#include <atomic>
#include <new>
#include <typeinfo>

namespace {

// Marks a node of a marking kind as running for the scope of its evaluation;
// restored on every way out, a thrown bad_alloc included.
struct in_eval_mark {
    explicit in_eval_mark(evl_expr* node) noexcept : n(node), was(node->in_eval) {
        node->in_eval = !node->parent || node->parent->in_eval;
    }
    ~in_eval_mark() { n->in_eval = was; }
    in_eval_mark(const in_eval_mark&) = delete;
    in_eval_mark& operator=(const in_eval_mark&) = delete;
    evl_expr* n;
    bool was;
};

std::atomic<std::size_t> g_element_cap{evl_default_element_cap};

thread_local evl_unwind t_unwind;

// Starts at 1 so that 0 can mean "nothing kept".
std::atomic<std::uint64_t> g_tree_epoch{1};

// Releasing a deep tree would recurse once per level. The outermost node
// release on a thread drains the children of the nodes it destroys from a list.
thread_local std::vector<rc_ptr<evl_expr>>* t_pending_nodes = nullptr;

bool fail(std::string& error, const char* text) {
    error.assign(text);
    return false;
}

// Results are replaced only when they change: reference counts are atomic.
inline void share_result(anyval& slot, const anyval& from) {
    if (slot.get() != from.get()) slot = from;
}

// The integer reading, 0 when it answers false.
inline std::int32_t int_or_zero(const anyval_imp& v) {
    std::int32_t i;
    return v.get_int(i) ? i : 0;
}

// The two plain number kinds, told apart without a virtual call. Only the
// exact classes match (their type descriptors are unique in the program);
// anything derived from them takes the general way.
inline bool is_plain_float(const anyval_imp& v) { return &typeid(v) == &typeid(anyval_imp_float); }
inline bool is_plain_int(const anyval_imp& v) { return &typeid(v) == &typeid(anyval_imp_int); }

// The number reading of a plain int or float; false for every other value.
inline bool plain_number(const anyval_imp& v, double& d) {
    const std::type_info* t = &typeid(v);
    if (t == &typeid(anyval_imp_float)) {
        d = static_cast<const anyval_imp_float&>(v).value;
        return true;
    }
    if (t == &typeid(anyval_imp_int)) {
        d = static_cast<const anyval_imp_int&>(v).value;
        return true;
    }
    return false;
}

// An arithmetic operator on the number readings of its operands as stored:
// a text that is not wholly a number gives its leading number.
template <evl_arith OP>
double arith_of_readings(const anyval_imp& l, const anyval_imp& r) {
    double a, b;
    if (!plain_number(l, a)) l.get_double(a);
    if (!plain_number(r, b)) r.get_double(b);
    return evl_arith_of<OP>(a, b);
}

// True when the integer reading answers true and is not 0.
inline bool is_true(const anyval_imp* v) {
    return v && evl_truth([v](std::int32_t& i) { return v->get_int(i); });
}

}  // namespace

std::size_t evl_element_cap() noexcept { return g_element_cap.load(std::memory_order_relaxed); }
void evl_set_element_cap(std::size_t cap) noexcept { g_element_cap.store(cap, std::memory_order_relaxed); }

namespace {
constexpr std::size_t short_text_for(std::size_t cap) noexcept {
    return cap / 2 < (std::size_t{1} << 26) ? cap / 2 : std::size_t{1} << 26;
}
constexpr std::size_t short_piece_for(std::size_t cap) noexcept {
    return cap / 2 < (std::size_t{1} << 16) ? cap / 2 : std::size_t{1} << 16;
}
}  // namespace

std::atomic<std::size_t> evl_string_cap_now{evl_default_string_cap};
std::atomic<std::size_t> evl_short_text_now{short_text_for(evl_default_string_cap)};
std::atomic<std::size_t> evl_short_piece_now{short_piece_for(evl_default_string_cap)};
void evl_set_string_cap(std::size_t cap) noexcept {
    evl_string_cap_now.store(cap, std::memory_order_relaxed);
    evl_short_text_now.store(short_text_for(cap), std::memory_order_relaxed);
    evl_short_piece_now.store(short_piece_for(cap), std::memory_order_relaxed);
}

bool evl_out_of_memory(std::string* error) noexcept {
    t_unwind = evl_unwind{};
    if (error) {
        try {
            error->assign(evl_memory_error);
        } catch (...) {
            error->clear();
        }
    }
    return false;
}

namespace {
std::atomic<bool> g_loop_code{true};
}
bool evl_loop_code_enabled() noexcept { return g_loop_code.load(std::memory_order_relaxed); }
void evl_set_loop_code(bool on) noexcept { g_loop_code.store(on, std::memory_order_relaxed); }

evl_unwind& evl_pending_unwind() noexcept { return t_unwind; }

std::uint64_t evl_tree_epoch() noexcept { return g_tree_epoch.load(std::memory_order_relaxed); }
void evl_tree_changed() noexcept { g_tree_epoch.fetch_add(1, std::memory_order_relaxed); }

// ---- base --------------------------------------------------------------------

evl_expr::~evl_expr() {
    evl_tree_changed();
    result.reset();
    if (children.empty()) return;
    // A child that lives on (held elsewhere) must not point at us any more.
    for (auto& c : children)
        if (c && c->parent == this) c->parent = nullptr;
    if (t_pending_nodes) {
        for (auto& c : children)
            if (c) t_pending_nodes->push_back(std::move(c));
        children.clear();
        return;
    }
    std::vector<rc_ptr<evl_expr>> pending;
    t_pending_nodes = &pending;
    for (auto& c : children)
        if (c) pending.push_back(std::move(c));
    children.clear();
    while (!pending.empty()) {
        rc_ptr<evl_expr> last = std::move(pending.back());
        pending.pop_back();
        last.reset();  // may append the children of the node it destroys
    }
    t_pending_nodes = nullptr;
}

bool evl_expr::evaluate(std::string& error) {
    cached = false;
    return fail(error, "#BADFN#");
}

void evl_expr::append_child(rc_ptr<evl_expr> node) {
    evl_tree_changed();
    if (node) {
        node->parent = this;
        widen_offsets(node->first_offset, node->last_offset);
    }
    children.push_back(std::move(node));
}

void evl_expr::set_child(std::size_t pos, rc_ptr<evl_expr> node) {
    evl_tree_changed();
    if (pos >= children.size()) children.resize(pos + 1);
    if (node) {
        node->parent = this;
        widen_offsets(node->first_offset, node->last_offset);
    }
    rc_ptr<evl_expr> old = std::move(children[pos]);
    children[pos] = std::move(node);
    if (old && old != children[pos] && old->parent == this) old->parent = nullptr;
}

void evl_expr::widen_offsets(std::int32_t first, std::int32_t last) noexcept {
    for (std::int32_t v : {first, last}) {
        if (v == -1) continue;
        if (first_offset == -1 || v < first_offset) first_offset = v;
        if (last_offset == -1 || v > last_offset) last_offset = v;
    }
}

bool evl_holder_walk::add(const evl_expr* node) noexcept {
    if (n_seen == max_seen) return false;
    seen[n_seen++] = node;
    return true;
}

bool evl_expr::result_rewritable() const noexcept { return held_like_result(result.get()); }

bool evl_expr::held_like_result(const anyval_imp* r) const noexcept {
    // The parent is marked running (or there is none): then every ancestor
    // runs, is of a kind that reads a child's result only right after the
    // child finished, and replaces its own result when it finishes. A running
    // ancestor that still holds the old value therefore never shows it again.
    const evl_expr* p = parent;
    if (p && !p->in_eval) return false;
    const std::int32_t holders = r->ref_count();
    // The most common other holder: the running parent, passing it on.
    if (holders == 2 && p && p->result.get() == r) return true;
    // A loop body keeps its shape while it runs: the places found last time
    // usually hold the value again and nobody else does.
    if (rewrite_epoch_ == evl_tree_epoch() && rewrite_count_ + 1 == holders) {
        bool all = true;
        for (std::int32_t k = 0; k < rewrite_count_; ++k)
            if (rewrite_slots_[k]->get() != r) all = false;
        if (all) return true;
    }
    return walk_holders(r, holders);
}

bool evl_expr::walk_holders(const anyval_imp* r, std::int32_t holders) const noexcept {
    const evl_expr* p = parent;
    // Each holder counted below holds one distinct reference, so the walk is
    // done as soon as the count reaches the object's.
    std::int32_t known = 1;
    evl_holder_walk walk;
    bool done = known == holders;
    for (const evl_expr* a = p; a && !done; a = a->parent) {
        if (a->result.get() != r) continue;
        if (!walk.add(a)) return false;
        walk.note(&a->result);
        done = ++known == holders;
    }
    // A plain assignment stores our result in its cell next. The cell's other
    // holders are chains of nodes from its readers up that pass the value on;
    // the assignment invalidates those chains, so none of them shows the old
    // value again either.
    if (!done && p && p->kind == kind_assign && p->children[0].get() == this) {
        const evl_expr_localvar* c = static_cast<const evl_expr_var_assign*>(p)->cell.get();
        if (c && c->value.get() == r) {
            walk.note(&c->value);
            done = ++known == holders;
            if (!done && !walk.count_reader_chains(c, r, this, known, holders)) return false;
        }
    }
    if (known != holders) return false;
    if (walk.n_slots <= evl_holder_walk::max_slots) {
        rewrite_epoch_ = evl_tree_epoch();
        rewrite_count_ = walk.n_slots;
        for (int k = 0; k < walk.n_slots; ++k) rewrite_slots_[k] = walk.slots[k];
    }
    return true;
}

std::string* evl_expr::rewritable_text() noexcept {
    anyval_imp* r = result.get();
    if (r && &typeid(*r) == &typeid(anyval_imp_string) && (r->ref_count() == 1 || result_rewritable()))
        return &static_cast<anyval_imp_string*>(r)->value;
    return nullptr;
}

namespace {
// evl_text_bound without a virtual call for a plain string.
inline std::size_t text_bound(anyval_imp& v) {
    if (&typeid(v) == &typeid(anyval_imp_string)) return static_cast<anyval_imp_string&>(v).value.size();
    return evl_text_bound(v.get_string());
}

// The text of a value, as to_text gives it, without a copy for a plain string.
const std::string& text_of(const anyval_imp& v, std::string& scratch) {
    if (&typeid(v) == &typeid(anyval_imp_string)) return static_cast<const anyval_imp_string&>(v).value;
    v.to_text(scratch);
    return scratch;
}
}  // namespace

// own is the text of holder, a result that may be rewritten; either operand
// may be holder itself ("s = s + x" appends in place).
void evl_expr::join_texts(std::string& own, const anyval_imp* holder, const anyval_imp& l, const anyval_imp& r) {
    std::string scratch;
    if (holder == &l) {
        if (holder == &r) {
            scratch = own;
            own.append(scratch);
        } else {
            own.append(text_of(r, scratch));
        }
        return;
    }
    if (holder == &r) {
        own.insert(0, text_of(l, scratch));
        return;
    }
    if (&typeid(l) == &typeid(anyval_imp_string))
        own.assign(static_cast<const anyval_imp_string&>(l).value);
    else
        l.to_text(own);
    own.append(text_of(r, scratch));
}

void evl_expr::store_text(std::string&& text) {
    anyval_imp* r = result.get();
    if (r && &typeid(*r) == &typeid(anyval_imp_string) && (r->ref_count() == 1 || result_rewritable())) {
        static_cast<anyval_imp_string*>(r)->value = std::move(text);
        static_cast<anyval_imp_string*>(r)->recount();
        return;
    }
    result = anyval_make_string(std::move(text));
}

bool evl_eval_node(evl_expr* node, std::string& error) { return evl_eval(node, error); }

// A slot the tree needs but nobody filled.
bool evl_eval_missing(std::string& error) { return fail(error, "#BADFN#"); }

bool evl_eval_failed(std::string& error) {
    if (error.empty() && t_unwind.kind == evl_unwind::none) error.assign("#UNEXP:ERR#");
    return false;
}

bool evl_eval_no_result(std::string& error) { return fail(error, "#UNEXP:NULL#"); }

void evl_expr::fail_too_deep(std::string& error) {
    cached = false;
    result.reset();
    evl_recursion_error(error);
}


// ---- leaves and statements -------------------------------------------------

bool evl_expr_constant::evaluate(std::string&) {
    cached = true;
    return true;
}

// No stack test of its own: a root is entered from a call that tests it, and
// its text tests it before it goes deeper.
bool evl_expr_root::evaluate(std::string& error) {
    cached = false;
    in_eval_mark mark(this);
    evl_expr* text = child(0);
    if (evl_eval(text, error)) {
        share_result(result, text->result);
        cached = true;
        if (!text->cached) evl_note_flag_gap();
        return true;
    }
    result.reset();
    evl_unwind& u = t_unwind;
    if (u.kind == evl_unwind::ret) {
        result = anyval::share(u.return_value.value);
        u = evl_unwind{};
        cached = true;
        evl_note_flag_gap();
        return true;
    }
    // A break or continue outside every loop: the compiler refuses them, but a
    // signal must never leave its text.
    u = evl_unwind{};
    return false;
}

bool evl_expr_seq::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    in_eval_mark mark(this);
    bool all = true;
    evl_expr* last = nullptr;
    for (auto& c : children) {
        if (!evl_eval(c.get(), error)) {
            result.reset();
            return false;
        }
        all = all && c->cached;
        last = c.get();
    }
    if (last)
        share_result(result, last->result);
    else
        store_int(0);
    cached = all;
    // A later statement may have cleared an earlier one.
    if (all) evl_note_set_flag(this);
    return true;
}

evl_expr_cell_node::evl_expr_cell_node(kind_t k, rc_ptr<evl_expr_localvar> c) : evl_expr(k), cell(std::move(c)) {
    if (cell) cell->add_reader(this);
}

evl_expr_cell_node::~evl_expr_cell_node() {
    if (cell) {
        cell->remove_reader(this);
        cell.reset();
    }
}

evl_expr_var_ref::evl_expr_var_ref(rc_ptr<evl_expr_localvar> c, bool decl)
    : evl_expr_cell_node(kind_other, std::move(c)), declares(decl) {}

// The flag is clear on entry (evl_eval evaluates only such nodes).
bool evl_expr_var_ref::evaluate(std::string& error) {
    evl_expr_localvar* const c = cell.get();
    if (!c) {
        cached = false;
        result.reset();
        return fail(error, "#BADFN#");
    }
    if (declares) {
        anyval_set_int(c->value, 0);
        c->invalidate_readers();
    }
    anyval_imp* const v = c->value.get();
    if (!v) {
        cached = false;
        result.reset();
        return fail(error, "#NVAL#");
    }
    // Reference counts are atomic: leave them alone when the value is the same.
    if (result.get() != v) result.assign(v);
    cached = true;
    c->note_cached(this);
    return true;
}

evl_expr_var_assign::evl_expr_var_assign(rc_ptr<evl_expr_localvar> c) : evl_expr_cell_node(kind_assign, std::move(c)) {
    children.resize(2);
}

bool evl_expr_var_assign::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    // An element assignment holds child 0's value while its index runs, so it
    // does not mark itself.
    in_eval_mark mark(this);
    if (slot(1)) in_eval = false;
    // The old result stays until the new one is known; a failure drops it.
    if (!assign(error)) [[unlikely]] {
        result.reset();
        return false;
    }
    cell->invalidate_readers();
    share_result(result, cell->value);
    return true;
}

bool evl_expr_var_assign::assign(std::string& error) {
    if (!cell) return fail(error, "#BADFN#");
    evl_expr* value_node = slot(0);
    if (!evl_eval(value_node, error)) return false;
    evl_expr* index_node = slot(1);
    if (!index_node) {
        share_result(cell->value, value_node->result);
    } else {
        // Held: evaluating the index may replace child 0's result.
        anyval v = value_node->result;
        if (!evl_eval(index_node, error)) return false;
        std::int32_t i;
        if (!index_node->result->get_int(i)) i = -1;
        anyval h = cell->value;
        if (!h || i < 0) return fail(error, "#INDEX#");
        const std::size_t pos = static_cast<std::size_t>(i);
        // Growing to an index read from data could otherwise take all memory.
        const std::size_t cap = evl_element_cap();
        if (anyval_vector* vec = h->get_vector()) {
            // Only a list value has element slots.
            const evl_room room = evl_element_room(static_cast<anyval_imp_vector&>(*h), pos, cap);
            if (room != evl_room::made) [[unlikely]]
                return fail(error, evl_room_error(room));
            const bool nests = anyval_is_plain_vector(v.get());
            (*vec)[pos] = std::move(v);
            if (nests) [[unlikely]]
                anyval_note_store(h.get(), (*vec)[pos].get());
        } else if (std::string* s = h->get_string()) {
            anyval_imp* e = v.get();
            const char byte = evl_element_byte(
                e->type_code(), [e](std::int32_t& b) { return e->get_int(b); }, [e] { return e->get_string(); });
            const evl_room room = evl_byte_room(static_cast<anyval_imp_string&>(*h), pos, cap);
            if (room != evl_room::made) [[unlikely]]
                return fail(error, evl_room_error(room));
            (*s)[pos] = byte;
        } else {
            return fail(error, "#INDEX#");
        }
    }
    return true;
}

bool evl_expr_if::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    in_eval_mark mark(this);
    evl_expr* cond = child(0);
    if (!evl_eval(cond, error)) {
        result.reset();
        return false;
    }
    evl_expr* branch = is_true(cond->result.get()) ? child(1) : child(2);
    if (!evl_eval(branch, error)) {
        result.reset();
        return false;
    }
    share_result(result, branch->result);
    cached = cond->cached && branch->cached;
    if (cached) evl_note_set_flag(this);
    return true;
}

namespace {

enum class pass_end { go_on, condition_false, failed, broken };

// One test of the condition and one run of the body. A break or continue that
// reaches the loop ends the pass early; its code is handed back.
pass_end run_pass(evl_expr* cond, evl_expr* body, bool& all_cached, std::int32_t& code, std::string& error) {
    if (const char* refused = evl_step_refused()) [[unlikely]] {
        error = refused;
        return pass_end::failed;
    }
    anyval_collect_at_safe_point();
    if (cond) {
        if (!evl_eval(cond, error)) goto interrupted;
        if (!cond->cached) all_cached = false;
        if (!is_true(cond->result.get())) return pass_end::condition_false;
    }
    if (!evl_eval(body, error)) goto interrupted;
    if (!body->cached) all_cached = false;
    return pass_end::go_on;
interrupted:
    if (t_unwind.kind != evl_unwind::loop) return pass_end::failed;
    code = t_unwind.loop_break.code;
    t_unwind = evl_unwind{};
    return pass_end::broken;
}

}  // namespace

evl_expr_for::~evl_expr_for() { evl_free_loop_code(code_); }

bool evl_expr_for::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    if (!evl_loop_code_enabled() || code_running_) return evaluate_tree(error);
    const std::uint64_t epoch = evl_tree_epoch();
    if (code_epoch_ != epoch) {
        evl_free_loop_code(code_);
        code_ = nullptr;
        code_ = evl_build_loop_code(this);
        code_epoch_ = epoch;
    }
    if (!code_) return evaluate_tree(error);
    bool all_cached = false;
    int done;
    {
        // Running and marked while the loop code runs: a nested evaluation of
        // this loop takes the tree walk, and the invalidations the loop code
        // hands back stop here.
        struct running {
            bool& flag;
            explicit running(bool& f) : flag(f) { flag = true; }
            ~running() { flag = false; }
        } guard(code_running_);
        in_eval_mark mark(this);
        done = evl_run_loop_code(code_, all_cached, error);
    }
    // Declined: the tree is in a state that the tree walk must take, untouched.
    if (done < 0) return evaluate_tree(error);
    cached = false;
    if (done == 0) {
        result.reset();
        return false;
    }
    store_int(0);
    cached = all_cached;
    if (cached) evl_note_set_flag(this);
    return true;
}

bool evl_expr_for::evaluate_tree(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    in_eval_mark mark(this);
    bool all_cached = true;
    evl_expr* init = child(0);
    evl_expr* cond = child(1);
    evl_expr* step = child(2);
    evl_expr* body = child(3);
    if (init) {
        if (!evl_eval(init, error)) {
            result.reset();
            return false;
        }
        if (!init->cached) all_cached = false;
    }
    for (;;) {
        std::int32_t code = 0;
        const pass_end end = run_pass(cond, body, all_cached, code, error);
        if (end == pass_end::failed) {
            result.reset();
            return false;
        }
        if (end == pass_end::condition_false || code == 2) break;
        if (step) {
            if (!evl_eval(step, error)) {
                result.reset();
                return false;
            }
            if (!step->cached) all_cached = false;
        }
    }
    store_int(0);
    cached = all_cached;
    if (cached) evl_note_set_flag(this);
    return true;
}

bool evl_expr_return::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    evl_expr* value = child(0);
    if (!evl_eval(value, error)) {
        result.reset();
        return false;
    }
    result = value->result;
    t_unwind.kind = evl_unwind::ret;
    t_unwind.return_value.value = result.get();
    return false;
}

bool evl_expr_break::evaluate(std::string&) {
    cached = false;
    t_unwind.kind = evl_unwind::loop;
    t_unwind.loop_break.code = 2;
    return false;
}

bool evl_expr_continue::evaluate(std::string&) {
    cached = false;
    t_unwind.kind = evl_unwind::loop;
    t_unwind.loop_break.code = 1;
    return false;
}

// ---- operators ---------------------------------------------------------------

bool evl_expr_unary::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    evl_expr* a = child(0);
    if (!evl_eval(a, error) || !apply(*a->result, error)) {
        result.reset();
        return false;
    }
    cached = a->cached;
    return true;
}

bool evl_expr_binary::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    evl_expr* a = child(0);
    evl_expr* b = child(1);
    if (!evl_eval(a, error) || !evl_eval(b, error)) {
        result.reset();
        return false;
    }
    // The left result is read again after the right operand ran; a call in it
    // that came back into this text may have changed it.
    anyval_imp* l = a->result.get();
    anyval_imp* r = b->result.get();
    if (!l || !r) {
        result.reset();
        return fail(error, "#UNEXP:NULL#");
    }
    double x, y;
    if (arith_ != evl_arith::none && plain_number(*l, x) && plain_number(*r, y)) {
        // What apply gives for two plain numbers.
        store_float(evl_arith_of(arith_, x, y));
        cached = a->cached && b->cached;
        return true;
    }
    if (!apply(*l, *r, error)) {
        result.reset();
        return false;
    }
    cached = a->cached && b->cached;
    return true;
}

bool evl_expr_unary_neg::apply(anyval_imp& v, std::string&) {
    if (v.type_code() == anyval_type_float) {
        double d;
        v.get_double(d);
        store_float(-d);
    } else {
        store_int(evl_negate(int_or_zero(v)));
    }
    return true;
}

bool evl_expr_unary_inv::apply(anyval_imp& v, std::string&) {
    store_int(evl_invert(int_or_zero(v)));
    return true;
}

bool evl_expr_unary_lnot::apply(anyval_imp& v, std::string&) {
    store_int(is_true(&v) ? 0 : 1);
    return true;
}

namespace {
// An operand evaluated after the text was changed: it must neither fail (the
// variable would keep a half-built text) nor read the variable.
bool reads_other_than(const evl_expr* node, const evl_expr_localvar* cell) {
    const std::type_info* t = &typeid(*node);
    if (t == &typeid(evl_expr_constant)) return true;
    if (t != &typeid(evl_expr_var_ref)) return false;
    const auto* ref = static_cast<const evl_expr_var_ref*>(node);
    return !ref->declares && ref->cell && ref->cell.get() != cell && ref->cell->value;
}

// s = s + a + b ...: the left operand of an addition is the text of the
// variable that the chain of additions above it is about to be stored in
// again. True when nobody else can see that text change: it is held only by
// the variable, by nodes on the way from the variable's readers up (which the
// store invalidates), by this node and its running ancestors; and the right
// operands still to come up the chain neither fail nor read the variable. Then
// the right text is appended in place, and a text built piece by piece costs
// the pieces rather than their square.
bool left_text_appendable(const evl_expr* node, const anyval_imp& l) {
    const evl_expr* top = node;
    while (top->parent && &typeid(*top->parent) == &typeid(evl_expr_binary_add) && top->parent->children[0].get() == top)
        top = top->parent;
    const evl_expr* a = top->parent;
    if (!a || a->kind != evl_expr::kind_assign || !a->in_eval || a->children[0].get() != top) return false;
    const evl_expr_localvar* cell = static_cast<const evl_expr_var_assign*>(a)->cell.get();
    if (!cell || cell->value.get() != &l) return false;
    for (const evl_expr* q = node; q != top; q = q->parent) {
        const evl_expr* right = q->parent->children[1].get();
        if (!right || !reads_other_than(right, cell)) return false;
    }
    const std::int32_t holders = l.ref_count();
    std::int32_t known = 1;  // the variable
    if (node->result.get() == &l) ++known;
    evl_holder_walk walk;
    for (const evl_expr* q = node->parent; q; q = q->parent) {
        if (q->result.get() != &l) continue;
        if (!walk.add(q)) return false;
        ++known;
    }
    if (known < holders && !walk.count_reader_chains(cell, &l, node, known, holders)) return false;
    return known == holders;
}
}  // namespace

bool evl_expr_binary_add::apply(anyval_imp& l, anyval_imp& r, std::string& error) {
    double x, y;
    if (plain_number(l, x) && plain_number(r, y)) {
        store_float(evl_arith_of<evl_arith::add>(x, y));
        return true;
    }
    // An addition that is itself the value of the store appends to its own
    // result (below); one lower in a chain appends to the variable's text,
    // once that text is long enough for a copy to cost more than the test.
    if (&typeid(l) == &typeid(anyval_imp_string) && parent && &typeid(*parent) == &typeid(evl_expr_binary_add) &&
        static_cast<const anyval_imp_string&>(l).value.size() >= 256 && left_text_appendable(this, l)) {
        if (!evl_text_fits(text_bound(l), text_bound(r))) return fail(error, evl_memory_error);
        std::string& text = static_cast<anyval_imp_string&>(l).value;
        const char* const was = text.data();
        if (&r == &l) {
            const std::string copy = text;
            text.append(copy);
        } else if (&typeid(r) == &typeid(anyval_imp_string)) {
            text.append(static_cast<const anyval_imp_string&>(r).value);
        } else {
            std::string scratch;
            r.to_text(scratch);
            text.append(scratch);
        }
        // Counted again only when the text had to move.
        if (text.data() != was) [[unlikely]]
            static_cast<anyval_imp_string&>(l).recount();
        if (result.get() != &l) result.assign(&l);
        return true;
    }
    if (l.get_string() || r.get_string()) {
        if (!evl_text_fits(text_bound(l), text_bound(r))) return fail(error, evl_memory_error);
        if (std::string* own = rewritable_text()) {
            const char* const was = own->data();
            join_texts(*own, static_cast<anyval_imp*>(result.get()), l, r);
            if (own->data() != was) [[unlikely]]
                static_cast<anyval_imp_string*>(result.get())->recount();
            return true;
        }
        std::string a, b;
        l.to_text(a);
        r.to_text(b);
        a += b;
        store_text(std::move(a));
        return true;
    }
    double a, b;
    if (!l.get_double(a)) a = 0.0;
    if (!r.get_double(b)) b = 0.0;
    store_float(evl_arith_of<evl_arith::add>(a, b));
    return true;
}

bool evl_expr_binary_sub::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_float(arith_of_readings<evl_arith::sub>(l, r));
    return true;
}

bool evl_expr_binary_mul::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_float(arith_of_readings<evl_arith::mul>(l, r));
    return true;
}

bool evl_expr_binary_div::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_float(arith_of_readings<evl_arith::div>(l, r));
    return true;
}

bool evl_expr_binary_rem::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    const std::int32_t a = int_or_zero(l);
    std::int32_t b = 0;
    const bool has_b = r.get_int(b);
    store_int(evl_rem(a, has_b, b));
    return true;
}

bool evl_expr_binary_and::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_int(int_or_zero(l) & int_or_zero(r));
    return true;
}

bool evl_expr_binary_or::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_int(int_or_zero(l) | int_or_zero(r));
    return true;
}

bool evl_expr_binary_xor::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_int(int_or_zero(l) ^ int_or_zero(r));
    return true;
}

bool evl_expr_binary_shl::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_int(evl_shl(int_or_zero(l), int_or_zero(r)));
    return true;
}

bool evl_expr_binary_shr::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    store_int(evl_shr(int_or_zero(l), int_or_zero(r)));
    return true;
}

bool evl_expr_index::apply(anyval_imp& l, anyval_imp& r, std::string& error) {
    const std::int32_t i = int_or_zero(r);
    if (anyval_vector* v = l.get_vector()) {
        if (i < 0 || static_cast<std::size_t>(i) >= v->size()) return fail(error, "#INDEX#");
        const anyval& e = (*v)[static_cast<std::size_t>(i)];
        // A number is taken as its value (nobody can tell two number objects
        // apart): the element's object then stays with the vector alone, and
        // whoever filled the vector may reuse it.
        if (!e)
            store_int(0);
        else if (is_plain_int(*e))
            store_int(static_cast<const anyval_imp_int&>(*e).value);
        else if (is_plain_float(*e))
            store_float(static_cast<const anyval_imp_float&>(*e).value);
        else
            share_result(result, e);
        return true;
    }
    if (std::string* s = l.get_string()) {
        if (i < 0 || static_cast<std::size_t>(i) >= s->size()) return fail(error, "#INDEX#");
        store_int(static_cast<unsigned char>((*s)[static_cast<std::size_t>(i)]));
        return true;
    }
    return fail(error, "#INDEX#");
}

bool evl_expr_compare::apply(anyval_imp& l, anyval_imp& r, std::string&) {
    double x, y;
    if (plain_number(l, x) && plain_number(r, y)) {
        store_int(test_numbers(&x, &y) ? 1 : 0);
        return true;
    }
    const std::string* a = l.get_string();
    const std::string* b = r.get_string();
    bool holds;
    if (a && b) {
        holds = test_order(evl_text_order(*a, *b));
    } else {
        l.get_double(x);
        r.get_double(y);
        holds = test_numbers(&x, &y);
    }
    store_int(holds ? 1 : 0);
    return true;
}

template <bool IsOr>
bool evl_expr_logic<IsOr>::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    evl_expr* a = child(0);
    if (!evl_eval(a, error)) {
        result.reset();
        return false;
    }
    if (const bool left = is_true(a->result.get()); evl_left_decides(IsOr, left)) {
        store_int(left ? 1 : 0);
        cached = a->cached;
        if (cached) evl_note_set_flag(this);
        return true;
    }
    evl_expr* b = child(1);
    if (!evl_eval(b, error)) {
        result.reset();
        return false;
    }
    store_int(is_true(b->result.get()) ? 1 : 0);
    cached = a->cached && b->cached;
    return true;
}

template class evl_expr_logic<false>;
template class evl_expr_logic<true>;
