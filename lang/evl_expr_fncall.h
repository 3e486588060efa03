// The call node of an expression tree: its binding to a library row or a
// user function, and the result it keeps while the binding accepts it.
#pragma once

#include <cstdint>
#include <string>

#include "core/anyval.h"
#include "lang/evl_expr.h"
#include "lang/evl_xfn.h"

// A call NAME(...) or @name(...); its children are the argument expressions.
class evl_expr_fncall : public evl_expr {
public:
    evl_expr_fncall(bool user, std::string called) : user_call(user), name(std::move(called)) {}
    ~evl_expr_fncall() override;
    static rc_ptr<evl_expr_fncall> make(bool user, std::string called) {
        return rc_make<evl_expr_fncall>(user, std::move(called));
    }

    bool evaluate(std::string& error) override;
    // True while the node has a result that its binding still accepts.
    bool is_still_valid() const { return result && binding.ops && binding_accepts(stamp); }
    // The binding's validity hook for a stamp; rows whose results never go
    // stale are answered without the call. A test may walk the whole call
    // graph below, so it is a step of the run: past the run's time limit no
    // result is valid any more, and the call that follows is refused.
    bool binding_accepts(std::int32_t s) const {
        if (binding.ops->is_valid == evl_xfn_always_valid) return true;
        if (run_clock_spent()) [[unlikely]]
            return false;
        return binding.ops->is_valid(binding.ctx, s);
    }

    bool user_call = false;
    std::string name;
    evl_xfn_binding binding;
    std::int32_t stamp = 0;

private:
    bool evaluate_int(std::string& error);
    bool keep_args(anyval& args, anyval_imp_vector* own) noexcept;
    bool fail_args(anyval& args, anyval_imp_vector* own) noexcept;

    // The last argument vector, reused when the callee kept no reference to it.
    anyval args_;
    // What kind of callee the binding of kind_ops_ is, told once per binding.
    // callee_int: INT of one argument, which the node computes itself.
    enum callee_kind : std::uint8_t { callee_other, callee_general, callee_user, callee_int };
    const evl_xfn_ops* kind_ops_ = nullptr;
    callee_kind kind_ = callee_other;
    // The callee changes its first argument in place when the frame says
    // nobody else can see it (INSERT, REMOVE).
    bool first_in_place_ = false;
};
