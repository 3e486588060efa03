// A named, compiled expression of a template, callable as @name(...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lang/evl_expr.h"
#include "lang/evl_expr_fncall.h"

class evl_user_function;

// A caller that ran the last calls of a function without its tree (the loop
// code runs short number-only bodies itself): the tree still shows an
// earlier call, and settle brings it, ARGS and the results to where the last
// call would have left them.
class evl_deferred_calls {
public:
    virtual void settle(evl_user_function* f) = 0;

protected:
    ~evl_deferred_calls() = default;
};

class evl_user_function : public rc_object {
public:
    // Bit of flags: the function reaches itself through its "@" calls.
    static constexpr std::uint32_t refused = 0x1;
    // Nested calls allowed on one thread; a call chain that comes back through
    // a library is stopped there instead of exhausting the stack.
    static constexpr int max_call_depth = 64;

    evl_user_function();
    ~evl_user_function() override;

    static rc_ptr<evl_user_function> make() { return rc_make<evl_user_function>(); }

    // Evaluates the body for the frame's arguments (stored in the "ARGS" cell).
    bool call(evl_call_frame* frame);
    // call for a caller that settles a call it ran itself: that call was
    // within the call depth when it ran, wherever the settling happens.
    bool replay(evl_call_frame* frame);
    // call without arguments (ARGS holds no value) for a caller that reads the
    // value at once: the value stays the body's, so nothing takes a reference,
    // and is good until the function is evaluated again, compiled or cleared.
    // keep receives a reference only when the tree was replaced meanwhile.
    // Null on failure, with the error text.
    const anyval_imp* value_without_args(std::string& error, anyval& keep);
    // Brings the tree up to date with calls a caller ran without it, before
    // anything looks at the tree.
    void settle() {
        if (evl_deferred_calls* d = deferred_) {
            deferred_ = nullptr;
            d->settle(this);
        }
    }
    // The calls of user functions now running on this thread.
    static int call_depth() noexcept;
    // True when the stamp equals the change count and every call inside is still valid.
    bool is_valid(std::int32_t stamp) const;
    // Releases the dependencies, then the body.
    void clear_body();
    // clear_body, change count 0, name and text emptied; the refused bit and the
    // "ARGS" cell stay.
    void clear();

    // For the tree builder: a new root over the built tree becomes the body,
    // replacing the previous one.
    void set_body(rc_ptr<evl_expr> tree);
    // For the tree builder: lists a call node of the body, in building order.
    void add_dependency(rc_ptr<evl_expr_fncall> call) { dependencies.push_back(std::move(call)); }

    std::uint32_t flags = 0;
    // The line of the source file its text stands on, for messages; 0 when none.
    std::int32_t line = 0;
    std::string name;
    std::string text;
    rc_ptr<evl_expr_localvar> args;
    rc_ptr<evl_expr_root> body;
    std::vector<rc_ptr<evl_expr_fncall>> dependencies;
    std::int32_t change_count = 0;

    // Set by a caller that ran the last calls without the tree (see settle).
    evl_deferred_calls* deferred_ = nullptr;

    // Calls now running, and trees replaced or cleared while they ran.
    int running_ = 0;
    std::vector<rc_ptr<evl_expr_root>> retired_;

private:
    void retire_body();
    // Not refused, compiled, and within the call depth; else false with the text.
    bool may_run(std::string* error, bool check_depth = true) const;
    // The failing end of may_run: the error text of a call that may not run.
    bool refuse_run(std::string* error) const;
    bool run_call(evl_call_frame* frame, bool check_depth);
    bool run_frame(evl_call_frame* frame);
    // The body evaluated (or kept) for the arguments, inside a running call;
    // null on failure.
    evl_expr_root* run(anyval& call_args, std::string& error);
    bool args_rewritable(const anyval_imp* fresh) const noexcept;
};

// Replaces the error text with the recursion error of the innermost user
// function running on this thread (no name outside every call).
void evl_recursion_error(std::string& error);

// The hooks of an "@" binding; its context is the evl_user_function.
extern const evl_xfn_ops evl_user_function_ops;

// True when f reaches itself through the "@" calls of its body and of the
// functions they call.
bool evl_calls_itself(evl_user_function* f);
// evl_calls_itself for each function of the list, in one pass over the call
// graph (each function and call visited once), answered in the list's order.
std::vector<bool> evl_find_recursive(const std::vector<rc_ptr<evl_user_function>>& fns);
