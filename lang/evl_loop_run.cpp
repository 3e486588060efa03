// The loop code, running: the tree's state taken in and handed back, the
// code of the kinds without code of their own, and the operators.
#include "lang/evl_loop_code.h"

#include <cstdint>
#include <string>
#include <typeinfo>

#include "lang/evl_loop_code_parts.h"

namespace {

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

// The number readings of two operands, as the arithmetic takes them.
inline void rd_numbers(const lc_val& x, const lc_val& y, double& p, double& q) {
    if (is_number(x) && is_number(y)) {
        p = num(x);
        q = num(y);
        return;
    }
    rd_double(x, p);
    rd_double(y, q);
}

// A comparison: two numbers as numbers, two texts by their order, anything
// else by its number readings.
inline bool compare(evl_compare op, const lc_val& x, const lc_val& y) {
    if (!is_number(x) || !is_number(y)) {
        const std::string* s = string_of(x);
        const std::string* t = string_of(y);
        if (s && t) return evl_order_holds(op, evl_text_order(*s, *t));
    }
    double p, q;
    rd_numbers(x, y, p, q);
    return evl_holds(op, p, q);
}

}  // namespace

// ---- the state of the tree, in and out -----------------------------------------

bool evl_loop_code::import_state() {
    const std::size_t count = static_cast<std::size_t>(tree_count);
    // A state the tree walk would fail on ("#UNEXP:NULL#") is left to it.
    for (std::size_t n = 1; n < count; ++n) {
        const lc_node& nd = nodes[n];
        if (nd.op == op_const ? !nd.tree->result : (nd.keeps_flag && nd.tree->cached && !nd.tree->result)) return false;
    }
    for (std::size_t n = 1; n < count; ++n) import_node(n);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        load(reg[c], cells[c]->value);
        stored[c] = 0;
    }
    let_go_of_results();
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

// The flag and value of tree node n, as the run starts.
void evl_loop_code::import_node(std::size_t n) {
    const lc_node& nd = nodes[n];
    const evl_expr* t = nd.tree;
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

// Results that are not plain numbers are let go, so that a string the loop
// builds is seen only by the loop code and may grow in place.
void evl_loop_code::let_go_of_results() {
    const std::size_t count = static_cast<std::size_t>(tree_count);
    for (std::size_t n = 1; n < count; ++n) {
        lc_node& nd = nodes[n];
        if (nd.op == op_const) continue;
        anyval& r = nd.tree->result;
        if (r && (!nd.keeps_flag || !nd.tree->cached ||
                  (&typeid(*r) != &typeid(anyval_imp_int) && &typeid(*r) != &typeid(anyval_imp_float))))
            r.reset();
    }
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
    for (std::size_t n = 1; n < count; ++n)
        if (nodes[n].op != op_const) export_node(n);
    // The flags set here are noted as the tree walk notes them.
    for (std::size_t n = 1; n < count && evl_gaps_counted(); ++n) {
        const lc_node& nd = nodes[n];
        if (nd.op == op_const || !nd.tree->cached) continue;
        if (nd.op == op_ref || nd.op == op_decl)
            cells[static_cast<std::size_t>(nd.reg)]->note_cached(nd.tree);
        else
            evl_note_set_flag(nd.tree);
    }
    drop_held();
    settle_bodies();
}

namespace {
// t's result becomes the object for v (rewriting t's own number in place when it may).
void hand_back(evl_expr* t, const lc_val& v) {
    anyval fresh = make_object(v, &t->result);
    if (t->result.get() != fresh.get()) t->result = std::move(fresh);
}
}  // namespace

// The flag and result of tree node n, as the run leaves them.
void evl_loop_code::export_node(std::size_t n) {
    const lc_node& nd = nodes[n];
    evl_expr* t = nd.tree;
    if (nd.op == op_call) {
        t->cached = flag[n] != 0;
        if (slot[n].tag != lc_val::none)
            hand_back(t, slot[n]);
        else if (t->result)
            t->result.reset();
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
        hand_back(t, slot[n]);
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

// The functions whose bodies ran here replay their last calls. Last, as it
// runs a body: the tree above is already whole. Should a body fail to get
// memory, no function is left pointing at this code.
void evl_loop_code::settle_bodies() {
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
inline const lc_val* evl_loop_code::eval(std::int32_t n) {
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
                    set_int(self, evl_negate(int_or_zero(*v)));
                }
            } else if (nd.op == op_inv) {
                set_int(self, evl_invert(int_or_zero(*v)));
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
            if (evl_left_decides(nd.op == op_lor, t)) {
                set_int(self, t ? 1 : 0);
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

inline const lc_val* evl_loop_code::binary(std::int32_t n) {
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
    switch (nd.op) {
        case op_add:
            return add(n, x, y);
        case op_sub:
        case op_mul:
        case op_div: {
            double p, q;
            rd_numbers(x, y, p, q);
            set_float(self, evl_arith_of(arith_of(nd.op), p, q));
            break;
        }
        case op_rem: {
            std::int32_t q = 0;
            const bool has_q = rd_int(y, q);
            set_int(self, evl_rem(int_or_zero(x), has_q, q));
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
        case op_shl:
            set_int(self, evl_shl(int_or_zero(x), int_or_zero(y)));
            break;
        case op_shr:
            set_int(self, evl_shr(int_or_zero(x), int_or_zero(y)));
            break;
        case op_index:
            return index(n, x, y);
        default:
            set_int(self, compare(compare_of(nd.op), x, y) ? 1 : 0);
            break;
    }
    return &self;
}

// The text of the cell that the chain of "+" above node n is stored in
// again: nobody else sees it change when the cell and the slots of the chain
// hold all its references, and the reads still to come up the chain find
// their values (a read that failed would leave the cell half built).
bool evl_loop_code::left_text_alone(std::int32_t n, const anyval_imp* text) const {
    const lc_node& nd = nodes[static_cast<std::size_t>(n)];
    const lc_val& cell = reg[static_cast<std::size_t>(nd.append_reg)];
    if (cell.tag != lc_val::obj || cell.o.get() != text) return false;
    std::int32_t known = 1;
    std::int32_t bottom = n;
    while (nodes[static_cast<std::size_t>(bottom)].op == op_add && nodes[static_cast<std::size_t>(bottom)].ka >= 0 &&
           nodes[static_cast<std::size_t>(nodes[static_cast<std::size_t>(bottom)].ka)].op == op_add)
        bottom = nodes[static_cast<std::size_t>(bottom)].ka;
    bool above = false;
    for (std::int32_t q = bottom;; q = nodes[static_cast<std::size_t>(q)].parent) {
        const lc_node& qn = nodes[static_cast<std::size_t>(q)];
        const lc_val& v = slot[static_cast<std::size_t>(q)];
        if (v.o.get() == text) ++known;
        if (above) {
            const lc_node& right = nodes[static_cast<std::size_t>(qn.kb)];
            if (right.op == op_ref && reg[static_cast<std::size_t>(right.reg)].tag == lc_val::none) return false;
        }
        if (q == n) above = true;
        if (qn.store_reg >= 0) break;
    }
    return known == text->ref_count();
}

const lc_val* evl_loop_code::add(std::int32_t n, const lc_val& l, const lc_val& r) {
    lc_val& self = slot[static_cast<std::size_t>(n)];
    if (is_number(l) && is_number(r)) {
        set_float(self, evl_arith_of<evl_arith::add>(num(l), num(r)));
        return &self;
    }
    const std::string* ls = string_of(l);
    const std::string* rs_ = string_of(r);
    if ((ls || rs_) && !evl_text_fits(evl_text_bound(ls), evl_text_bound(rs_))) return fail(evl_memory_error);
    if (nodes[static_cast<std::size_t>(n)].append_reg >= 0 && l.tag == lc_val::obj && is_plain_string(l.o.get()) &&
        left_text_alone(n, l.o.get())) {
        std::string& text = static_cast<anyval_imp_string*>(l.o.get())->value;
        const char* const was = text.data();
        if (r.tag == lc_val::obj && r.o.get() == l.o.get()) {
            const std::string copy = text;
            text.append(copy);
        } else if (rs_ && is_plain_string(r.o.get())) {
            text.append(*rs_);
        } else {
            std::string scratch;
            text_of(r, scratch);
            text.append(scratch);
        }
        // Counted again only when the text had to move.
        if (text.data() != was) [[unlikely]]
            static_cast<anyval_imp_string*>(l.o.get())->recount();
        if (self.o.get() != l.o.get()) self.o = l.o;
        self.tag = lc_val::obj;
        return &self;
    }
    if (ls || rs_) {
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
            const char* const was = text.data();
            const bool left_is_own = l.tag == lc_val::obj && l.o.get() == own;
            const bool right_is_own = r.tag == lc_val::obj && r.o.get() == own;
            std::string scratch;
            if (left_is_own) {
                if (right_is_own) {
                    scratch = text;
                    text.append(scratch);
                } else if (rs_ && is_plain_string(r.o.get())) {
                    text.append(*rs_);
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
            if (text.data() != was) [[unlikely]]
                static_cast<anyval_imp_string*>(own)->recount();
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
    set_float(self, evl_arith_of<evl_arith::add>(x, y));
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

namespace {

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
        const std::int32_t i = int_of_number(x);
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

}  // namespace

namespace evl_lc {

const lc_val* generic_eval(evl_loop_code& c, std::int32_t n) { return c.eval(n); }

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

lc_fn operator_code(lc_op op, int ka, int kb) {
    switch (op) {
        case op_add: return binary_for<op_add>(ka, kb);
        case op_sub: return binary_for<op_sub>(ka, kb);
        case op_mul: return binary_for<op_mul>(ka, kb);
        case op_div: return binary_for<op_div>(ka, kb);
        case op_eq: return binary_for<op_eq>(ka, kb);
        case op_ne: return binary_for<op_ne>(ka, kb);
        case op_lt: return binary_for<op_lt>(ka, kb);
        case op_le: return binary_for<op_le>(ka, kb);
        case op_gt: return binary_for<op_gt>(ka, kb);
        case op_ge: return binary_for<op_ge>(ka, kb);
        default: return binary_for<op_index>(ka, kb);
    }
}

lc_fn index_compare_code(lc_op op, int kb) {
    switch (op) {
        case op_eq: return index_compare_for<op_eq>(kb);
        case op_ne: return index_compare_for<op_ne>(kb);
        case op_lt: return index_compare_for<op_lt>(kb);
        case op_le: return index_compare_for<op_le>(kb);
        case op_gt: return index_compare_for<op_gt>(kb);
        default: return index_compare_for<op_ge>(kb);
    }
}

}  // namespace evl_lc

int evl_run_loop_code(evl_loop_code* code, bool& all_cached, std::string& error) {
    // Too little stack left for the code's frames: the tree walk, which tests
    // the stack at every step, takes the loop.
    if (stack_room_left() < code->stack_need) return -1;
    if (!code->calls_stay_in_language() || !code->import_state()) return -1;
    code->error = &error;
    code->element_cap = evl_element_cap();
    const lc_val* v;
    try {
        v = loop_of(*code, 0);
    } catch (...) {
        code->export_state();
        throw;
    }
    all_cached = code->flag[0] != 0;
    code->export_state();
    return v ? 1 : 0;
}
