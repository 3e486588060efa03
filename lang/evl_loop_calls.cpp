// The loop code, calls: the arguments boxed for a callee and given back, and
// the bodies of user functions that the loop code runs itself.
#include "lang/evl_loop_code.h"

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "lang/evl_expr_fncall.h"
#include "lang/evl_loop_code_parts.h"
#include "lang/xfn_general.h"

namespace {

constexpr std::size_t max_body = 64;

inline bool plain_number(const anyval& v) {
    return v && (&typeid(*v) == &typeid(anyval_imp_int) || &typeid(*v) == &typeid(anyval_imp_float));
}

// A function whose body the loop code may run: one expression, calling only
// rows that read nothing but their arguments.
bool may_run_body(const evl_user_function* f) {
    if (!f->body || (f->flags & evl_user_function::refused)) return false;
    for (const auto& dep : f->dependencies)
        if (!pure_row(dep->binding)) return false;
    const evl_expr_root* root = f->body.get();
    return root->child(0) && root->children.size() == 1;
}

// The nodes of one function body, made after the loop's own.
struct lc_body_builder {
    evl_loop_code& code;
    const evl_user_function* f;
    std::size_t start = code.nodes.size();
    std::size_t first_call = code.calls.size();

    // Preorder with an explicit stack, as the loop's own nodes; false (and
    // nothing added) when the body is more than numbers, ARGS[k], operators,
    // "if", sequences and calls of pure rows, or too long.
    bool add_nodes(evl_expr* top) {
        std::vector<std::pair<evl_expr*, std::int32_t>> todo{{top, -1}};
        while (!todo.empty()) {
            auto [e, parent] = todo.back();
            todo.pop_back();
            lc_node nd;
            nd.tree = e;
            nd.parent = parent;
            nd.keeps_flag = true;
            if (code.nodes.size() - start >= max_body || !classify(e, nd.op) || !fits(e, nd)) {
                code.nodes.resize(start);
                while (!code.calls.empty() && code.calls.size() > first_call) code.calls.pop_back();
                return false;
            }
            code.nodes.push_back(nd);
            const std::int32_t me = static_cast<std::int32_t>(code.nodes.size()) - 1;
            if (nd.op != op_arg)
                for (std::size_t i = e->children.size(); i-- > 0;) todo.emplace_back(e->child(i), me);
        }
        return true;
    }

    // Whether the loop code runs node e of kind nd.op in a body; an index of
    // ARGS by a constant becomes op_arg, a call gets its entry.
    bool fits(evl_expr* e, lc_node& nd) {
        switch (nd.op) {
            case op_const:
                return e->children.empty() && plain_number(e->result);
            case op_index:
                return fits_arg(e, nd);
            case op_call:
                if (!pure_row(static_cast<const evl_expr_fncall*>(e)->binding) || !children_fit(nd.op, e)) return false;
                nd.call = static_cast<std::int32_t>(code.calls.size());
                code.calls.emplace_back();
                code.calls.back().boxes.resize(e->children.size());
                return true;
            default: {
                const lc_op op = nd.op;
                return ((op >= op_neg && op <= op_shr) || (op >= op_eq && op <= op_lor) || op == op_if || op == op_seq) &&
                       children_fit(op, e);
            }
        }
    }

    bool fits_arg(evl_expr* e, lc_node& nd) {
        const auto* ref = dynamic_cast<const evl_expr_var_ref*>(e->child(0));
        const auto* k = dynamic_cast<const evl_expr_constant*>(e->child(1));
        if (e->children.size() != 2 || !ref || !k || ref->declares || ref->cell.get() != f->args.get()) return false;
        if (!k->result || &typeid(*k->result) != &typeid(anyval_imp_int)) return false;
        const std::int32_t at = static_cast<const anyval_imp_int*>(k->result.get())->value;
        if (at < 0) return false;
        nd.op = op_arg;
        nd.reg = at;
        return true;
    }

    void link_children() {
        std::vector<lc_node>& nodes = code.nodes;
        std::unordered_map<const evl_expr*, std::int32_t> at;
        for (std::size_t n = start; n < nodes.size(); ++n) at.emplace(nodes[n].tree, static_cast<std::int32_t>(n));
        for (std::size_t n = start; n < nodes.size(); ++n) {
            lc_node& nd = nodes[n];
            nd.end = static_cast<std::int32_t>(n) + 1;
            nd.first = static_cast<std::int32_t>(code.kids.size());
            nd.count = nd.op == op_arg ? 0 : static_cast<std::int32_t>(nd.tree->children.size());
            for (std::int32_t i = 0; i < nd.count; ++i)
                code.kids.push_back(at.at(nd.tree->children[static_cast<std::size_t>(i)].get()));
            if (nd.count > 0) nd.ka = code.kids[static_cast<std::size_t>(nd.first)];
            if (nd.count > 1) nd.kb = code.kids[static_cast<std::size_t>(nd.first + 1)];
        }
    }

    // What a new ARGS clears: every node above a read of it. A call's flag
    // is its callee's word, so it would not follow from below.
    void list_arg_readers(lc_inline& in) {
        const std::vector<lc_node>& nodes = code.nodes;
        in.up_first = static_cast<std::int32_t>(code.arg_up.size());
        std::vector<std::uint8_t> seen(nodes.size() - start, 0);
        for (std::size_t n = start; n < nodes.size(); ++n) {
            if (nodes[n].op != op_arg) continue;
            for (std::int32_t q = nodes[n].parent; q >= 0 && !seen[static_cast<std::size_t>(q) - start];
                 q = nodes[static_cast<std::size_t>(q)].parent) {
                seen[static_cast<std::size_t>(q) - start] = 1;
                code.arg_up.push_back(q);
            }
        }
        in.up_count = static_cast<std::int32_t>(code.arg_up.size()) - in.up_first;
    }
};

}  // namespace

// Compiles the body of f after the loop's nodes, once per function; null
// when the body is more than numbers and ARGS.
lc_inline* evl_loop_code::body_of(evl_user_function* f) {
    for (auto& in : inlines)
        if (in->f == f) return in.get();
    if (!may_run_body(f)) return nullptr;
    lc_body_builder b{*this, f};
    if (!b.add_nodes(f->body->child(0))) return nullptr;
    b.link_children();
    auto in = std::make_unique<lc_inline>();
    in->f = f;
    in->root = f->body.get();
    in->body = static_cast<std::int32_t>(b.start);
    b.list_arg_readers(*in);
    inlines.push_back(std::move(in));
    return inlines.back().get();
}

// Lets the call node run the body of f itself, when the loop code can.
bool evl_loop_code::add_inline(std::int32_t call_node, evl_user_function* f) {
    lc_inline* in = body_of(f);
    if (!in) return false;
    std::int32_t which = 0;
    while (inlines[static_cast<std::size_t>(which)].get() != in) ++which;
    // nodes may have grown: the call's entry is taken only now.
    lc_node& cn = nodes[static_cast<std::size_t>(call_node)];
    cn.inl = which;
    if (in->last.size() < static_cast<std::size_t>(cn.count)) in->last.resize(static_cast<std::size_t>(cn.count));
    calls[static_cast<std::size_t>(cn.call)].in.resize(static_cast<std::size_t>(cn.count));
    return true;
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
inline const lc_val* evl_loop_code::call(std::int32_t n) {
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
    // The value of a store into the register that also holds the first
    // argument: held by the two alone, nobody can see it change.
    if (nd.store_reg >= 0 && !elements.empty()) {
        const lc_val& h = reg[static_cast<std::size_t>(nd.store_reg)];
        if (h.tag == lc_val::obj && h.o.get() == elements[0].get()) frame.first_arg_holders = 2;
    }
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
inline const lc_val* evl_loop_code::call_inline(std::int32_t n, lc_call& c) {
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

namespace evl_lc {

const lc_val* call_of(evl_loop_code& c, std::int32_t n) { return c.call(n); }

// Never flagged, so every operator over it runs again on the next call.
const lc_val* arg_of(evl_loop_code& c, std::int32_t n) {
    const std::int32_t k = c.nodes[static_cast<std::size_t>(n)].reg;
    if (k >= c.cur_nargs) return c.fail("#INDEX#");
    return &c.cur_args[k];
}

}  // namespace evl_lc
