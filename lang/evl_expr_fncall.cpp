#include "lang/evl_expr_fncall.h"

#include <typeinfo>

#include "lang/evl_user_function.h"
#include "lang/xfn_general.h"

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
}  // namespace

evl_expr_fncall::~evl_expr_fncall() = default;

bool evl_expr_fncall::evaluate(std::string& error) {
    cached = false;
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
        kind_ = xfn_general_row(ops) ? callee_general : ops == &evl_user_function_ops ? callee_user : callee_other;
    }
    const bool general = kind_ == callee_general;
    // The last result goes to the callee as its spare when it is a plain
    // number nobody else can tell from a new one: held by this node alone, or
    // (for the general tables, which evaluate nothing) also by running
    // ancestors that replace their results when they finish.
    anyval spare;
    if (anyval_imp* r = result.get()) {
        const std::type_info* t = &typeid(*r);
        if ((t == &typeid(anyval_imp_int) || t == &typeid(anyval_imp_float)) && kind_ != callee_user &&
            (r->ref_count() == 1 || (general && result_rewritable())))
            spare = std::move(result);
        else
            result.reset();
    }
    const std::size_t n = children.size();
    // A fresh vector per call unless the last callee let go of ours. The node
    // gives it up while the call runs, so a call that comes back into this
    // node makes its own.
    // args_ only ever holds a vector this node made.
    anyval args;
    anyval_imp_vector* own;
    if (args_ && args_->ref_count() == 1) {
        own = static_cast<anyval_imp_vector*>(args_.get());
        args = std::move(args_);
    } else {
        own = anyval_new_vector();
        args.attach(own);
    }
    anyval_vector& elements = own->value;
    const bool lend = n > 0 && general;
    if (n > 0) {
        elements.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            evl_expr* arg = children[i].get();
            if (!evl_eval(arg, error)) {
                elements.clear();
                args_ = std::move(args);
                return false;
            }
            if (lend && i + 1 == n)
                elements[i] = anyval::adopt(arg->result.get());
            else
                elements[i] = arg->result;
        }
    }
    evl_call_frame frame;
    frame.args = std::move(args);
    frame.error = &error;
    frame.spare = std::move(spare);
    lent_argument lent;
    if (lend) {
        lent.elements = &elements;
        lent.at = n - 1;
    }
    const bool ok = ops->call(binding.ctx, &frame);
    args = std::move(frame.args);
    if (args.get() == own && own->ref_count() == 1) {
        // Argument values are not kept alive by a vector only we hold.
        if (lend) {
            elements[n - 1].detach();
            lent.elements = nullptr;
        }
        if (n > 0) elements.clear();
        args_ = std::move(args);
    } else {
        lent.keep();
    }
    if (!ok) return false;
    result = std::move(frame.result);
    stamp = frame.stamp;
    // A result-less success is reported by evl_eval as "#UNEXP:NULL#".
    cached = result && binding_accepts(stamp);
    return true;
}
