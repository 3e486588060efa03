#include "lang/evl_expr_fncall.h"

evl_expr_fncall::~evl_expr_fncall() = default;

bool evl_expr_fncall::evaluate(std::string& error) {
    cached = false;
    result.reset();
    if (!binding.ops) {
        error.assign("#UNK:");
        error.append(name);
        error.append(":#");
        return false;
    }
    const std::size_t n = children.size();
    // A fresh vector per call unless the last callee let go of ours. The node
    // gives it up while the call runs, so a call that comes back into this
    // node makes its own.
    anyval args;
    if (args_ && args_->ref_count() == 1)
        args = std::move(args_);
    else
        args.attach(anyval_new_vector());
    anyval_vector& elements = *args->get_vector();
    elements.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        evl_expr* arg = children[i].get();
        if (!evl_eval(arg, error)) {
            elements.clear();
            args_ = std::move(args);
            return false;
        }
        elements[i] = arg->result;
    }
    evl_call_frame frame;
    frame.args = std::move(args);
    frame.error = &error;
    const bool ok = binding.ops->call(binding.ctx, &frame);
    args = std::move(frame.args);
    if (args && args->ref_count() == 1 && args->get_vector() == &elements) {
        // Argument values are not kept alive by a vector only we hold.
        elements.clear();
        args_ = std::move(args);
    }
    if (!ok) return false;
    result = std::move(frame.result);
    stamp = frame.stamp;
    // A result-less success is reported by evl_eval as "#UNEXP:NULL#".
    cached = result && binding.ops->is_valid(binding.ctx, stamp);
    return true;
}
