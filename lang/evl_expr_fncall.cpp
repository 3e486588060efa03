#include "lang/evl_expr_fncall.h"

#include <typeinfo>

#include "lang/evl_user_function.h"
#include "lang/xfn_general.h"
#include "lang/xfn_handlers.h"

namespace {
// The last argument lent to a handler of the general tables: it stands in the vector without a
// reference of its own, which spares two atomic count changes per call. Safe
// because nothing is evaluated between its evaluation and the end of the call,
// so the argument node keeps holding it. The guard takes it out again however
// the call ends.
struct lent_argument {
    lent_argument() = default;
    lent_argument(const lent_argument&) = delete;
    lent_argument& operator=(const lent_argument&) = delete;
    ~lent_argument() {
        if (elements) (*elements)[at].detach();
    }
    // The vector stays with someone else: the element gets its own reference.
    void keep() noexcept {
        if (elements) (*elements)[at]->add_ref();
        elements = nullptr;
    }

    anyval_vector* elements = nullptr;
    std::size_t at = 0;
};
// Drops the elements' values and keeps the vector's size, so that the next
// call with as many arguments fills it again as it is.
inline void release_all(anyval_vector& elements) noexcept {
    for (anyval& e : elements) e.reset();
}
}  // namespace

evl_expr_fncall::~evl_expr_fncall() = default;

// The vector (ours, held by us alone) goes back to args_ with its elements
// released; answers false for the failing ends.
inline bool evl_expr_fncall::keep_args(anyval& args, anyval_imp_vector* own) noexcept {
    release_all(own->value);
    args_ = std::move(args);
    return false;
}

// INT of one argument, as its handler gives it: the integer reading of the
// argument (0 when it has none) as a new int, stamp 0, always valid. The node
// computes it itself, so the number never leaves the tree.
inline bool evl_expr_fncall::evaluate_int(std::string& error) {
    evl_expr* arg = children[0].get();
    if (!evl_eval(arg, error)) {
        result.reset();
        return false;
    }
    std::int32_t v;
    if (!arg->result->get_int(v)) v = 0;
    store_int(v);
    stamp = 0;
    cached = binding_accepts(0);
    if (cached && !arg->cached) evl_note_flag_gap();
    return true;
}

// An argument failed: the node is left without a result.
inline bool evl_expr_fncall::fail_args(anyval& args, anyval_imp_vector* own) noexcept {
    result.reset();
    return keep_args(args, own);
}

bool evl_expr_fncall::evaluate(std::string& error) {
    if (stack_spent(error)) [[unlikely]]
        return false;
    cached = false;
    if (const char* refused = evl_step_refused()) [[unlikely]] {
        result.reset();
        error.assign(refused);
        return false;
    }
    const evl_xfn_ops* ops = binding.ops;
    if (!ops) [[unlikely]] {
        result.reset();
        error.assign("#UNK:");
        error.append(name);
        error.append(":#");
        return false;
    }
    if (ops != kind_ops_) [[unlikely]] {
        kind_ops_ = ops;
        kind_ = !xfn_general_row(ops) ? (ops == &evl_user_function_ops ? callee_user : callee_other)
                : ops->call == xfn_int ? callee_int
                                       : callee_general;
        first_in_place_ = ops->call == xfn_insert || ops->call == xfn_remove;
    }
    if (kind_ == callee_int && children.size() == 1) return evaluate_int(error);
    const bool general = kind_ == callee_general || kind_ == callee_int;
    evl_call_frame frame;
    frame.error = &error;
    const std::size_t n = children.size();
    // A fresh vector per call unless the last callee let go of ours. The node
    // gives it up while the call runs, so a call that comes back into this
    // node makes its own.
    // args_ only ever holds a vector this node made, its elements all null.
    anyval_imp_vector* own = static_cast<anyval_imp_vector*>(args_.get());
    if (own && own->ref_count() == 1) {
        frame.args = std::move(args_);
    } else {
        own = anyval_new_vector();
        frame.args.attach(own);
    }
    anyval_vector& elements = own->value;
    if (elements.size() != n) elements.resize(n);
    lent_argument lent;
    if (n > 0) {
        const std::size_t last = n - 1;
        for (std::size_t i = 0; i < last; ++i) {
            evl_expr* arg = children[i].get();
            if (!evl_eval(arg, error)) return fail_args(frame.args, own);
            elements[i] = arg->result;
        }
        evl_expr* arg = children[last].get();
        if (!evl_eval(arg, error)) return fail_args(frame.args, own);
        if (general) {
            elements[last] = anyval::adopt(arg->result.get());
            lent.elements = &elements;
            lent.at = last;
        } else {
            elements[last] = arg->result;
        }
    }
    // The last result goes to the callee as its spare when it is a plain
    // number nobody else can tell from a new one: held by this node alone, or
    // (for the general tables, which evaluate nothing) also by running
    // ancestors that replace their results when they finish. Told once the
    // arguments ran, since they may have handed it to another holder.
    if (anyval_imp* r = result.get()) {
        const std::type_info* t = &typeid(*r);
        if ((t == &typeid(anyval_imp_int) || t == &typeid(anyval_imp_float)) && kind_ != callee_user &&
            (r->ref_count() == 1 || (general && result_rewritable())))
            frame.spare = std::move(result);
        else
            result.reset();
    }
    // v = INSERT(v, ...): the list that only v and the nodes that pass its
    // value on hold is changed in place rather than copied on every call.
    if (first_in_place_ && n >= 2) {
        if (anyval_imp* first = elements[0].get(); first && held_like_result(first))
            frame.first_arg_holders = first->ref_count();
    }
    const bool ok = ops->call(binding.ctx, &frame);
    if (frame.args.get() == own && own->ref_count() == 1) {
        // Argument values are not kept alive by a vector only we hold.
        if (lent.elements) {
            elements[lent.at].detach();
            lent.elements = nullptr;
        }
        keep_args(frame.args, own);
    } else {
        lent.keep();
    }
    if (!ok) return false;
    result = std::move(frame.result);
    stamp = frame.stamp;
    // A result-less success is reported by evl_eval as "#UNEXP:NULL#".
    cached = result && binding_accepts(stamp);
    // The arguments' flags play no part in the call's.
    if (cached) evl_note_set_flag(this);
    return true;
}
