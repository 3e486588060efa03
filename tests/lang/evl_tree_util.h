// Builds expression trees by hand, the way the tree builder does, for tests and benchmarks.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"

namespace evl_tree {

using node = rc_ptr<evl_expr>;
using cell = rc_ptr<evl_expr_localvar>;

// A variable is known by its cell, not by a name: rd, decl, set and set_at nodes built from one
// cell all work on the same variable.
inline cell new_cell() { return evl_expr_localvar::make(); }

inline node num(std::int32_t v) { return evl_expr_constant::make(anyval_make_int(v)); }
inline node flt(double v) { return evl_expr_constant::make(anyval_make_float(v)); }
inline node str(std::string s) { return evl_expr_constant::make(anyval_make_string(std::move(s))); }

template <class T>
node op(node a) {
    auto n = T::make();
    n->append_child(std::move(a));
    return n;
}

template <class T>
node op(node a, node b) {
    // The order of the appends fixes the operand order. For at() the variable must become child 0
    // and the index child 1.
    auto n = T::make();
    n->append_child(std::move(a));
    n->append_child(std::move(b));
    return n;
}

inline node seq(std::initializer_list<node> items) {
    auto n = evl_expr_seq::make();
    // The elements of an initializer_list are const, so each handle is copied and not moved. A
    // test can therefore keep a node it passed in and look at its result after a run.
    for (const auto& i : items) n->append_child(i);
    return n;
}

inline node rd(const cell& c) { return evl_expr_var_ref::make(c, false); }
inline node decl(const cell& c) { return evl_expr_var_ref::make(c, true); }
inline node at(node v, node i) { return op<evl_expr_index>(std::move(v), std::move(i)); }

inline node set(const cell& c, node value) {
    auto n = evl_expr_var_assign::make(c);
    // Child 0 holds the value. Child 1 is the index and stays unset here, which makes this a plain
    // store; set_at fills both, value first, although its parameters come the other way round.
    n->set_child(0, std::move(value));
    return n;
}

inline node set_at(const cell& c, node index, node value) {
    auto n = evl_expr_var_assign::make(c);
    n->set_child(0, std::move(value));
    n->set_child(1, std::move(index));
    return n;
}

// A missing else becomes the constant 0, so the node gets three children in either case. The
// default argument is evaluated on each call, so two trees do not share that node.
inline node if_(node c, node t, node e = num(0)) {
    auto n = evl_expr_if::make();
    n->append_child(std::move(c));
    n->append_child(std::move(t));
    n->append_child(std::move(e));
    return n;
}

inline node while_(node c, node body) {
    auto n = evl_expr_for::make();
    // A while loop is the for node with only the condition (1) and body (3) filled. Slots 0 and 2,
    // the start and step of for_, are left alone.
    n->set_child(1, std::move(c));
    n->set_child(3, std::move(body));
    return n;
}

// for v = a to b do body, rewritten as the builder does.
inline node for_(const cell& v, node a, node b, node body) {
    auto n = evl_expr_for::make();
    n->set_child(0, set(v, std::move(a)));
    // The limit is inclusive: with a = 1 and b = 3 the loop starts with v = 1, tests v <= 3 and
    // steps by v + 1, so the body sees 1, 2 and 3.
    n->set_child(1, op<evl_expr_compare_le>(rd(v), std::move(b)));
    n->set_child(2, set(v, op<evl_expr_binary_add>(rd(v), num(1))));
    n->set_child(3, std::move(body));
    return n;
}

inline node ret(node v) { return op<evl_expr_return>(std::move(v)); }
inline node brk() { return evl_expr_break::make(); }
inline node cont() { return evl_expr_continue::make(); }

// The new node carries only a name and the user flag. It has to be listed as a dependency of its
// function before bind_calls can find it.
inline node call(std::string name, std::initializer_list<node> args = {}, bool user = false) {
    auto n = evl_expr_fncall::make(user, std::move(name));
    for (const auto& a : args) n->append_child(a);
    return n;
}
inline node ucall(std::string name, std::initializer_list<node> args = {}) {
    return call(std::move(name), args, true);
}

// Lists the call nodes of a tree inner first, as the builder does.
inline void collect_calls(evl_expr* n, std::vector<rc_ptr<evl_expr_fncall>>& out) {
    // Child slots can be empty, as slots 0 and 2 of a while_ loop are.
    if (!n) return;
    // Children go first, so TWICE(FAILS()) lists FAILS before TWICE.
    for (auto& c : n->children) collect_calls(c.get(), out);
    if (auto* f = dynamic_cast<evl_expr_fncall*>(n)) out.push_back(rc_ptr<evl_expr_fncall>::share(f));
}

inline rc_ptr<evl_user_function> function(std::string name, node tree) {
    auto f = evl_user_function::make();
    f->name = std::move(name);
    std::vector<rc_ptr<evl_expr_fncall>> calls;
    // The calls must be collected before set_body, because the tree is moved away there.
    collect_calls(tree.get(), calls);
    for (auto& c : calls) f->add_dependency(c);
    f->set_body(std::move(tree));
    return f;
}

// Binds every library call of f to lib and every "@" call to the function of that name.
inline void bind_calls(evl_user_function* f, evl_xfn_library* lib, std::initializer_list<evl_user_function*> users = {}) {
    // This walks the dependency list and not the tree, so a call that was not added with
    // add_dependency stays unbound.
    for (auto& dep : f->dependencies) {
        if (dep->user_call) {
            for (auto* u : users)
                if (u->name == dep->name) dep->binding = {&evl_user_function_ops, u};
        } else if (lib) {
            // The result is ignored on purpose of the tests: an unknown name leaves the binding
            // without ops, and running the call then gives "#UNK:name:#".
            lib->lookup(dep->name.c_str(), static_cast<std::int32_t>(dep->name.size()), dep->binding);
        }
    }
}

struct outcome {
    bool ok = false;
    anyval value;
    std::string error;
    std::int32_t stamp = 0;

    // The value's text, or the error text.
    std::string text() const {
        if (!ok) return error;
        std::string t;
        // A successful call without a value gives an empty text.
        if (value) value->to_text(t);
        return t;
    }
};

inline outcome run(evl_user_function* f, anyval args = nullptr) {
    outcome o;
    evl_call_frame frame;
    frame.args = std::move(args);
    // The callee writes its error text straight into o.error. Value and stamp are copied below
    // whether or not the call succeeded.
    frame.error = &o.error;
    o.ok = f->call(&frame);
    o.value = frame.result;
    o.stamp = frame.stamp;
    return o;
}

inline std::string text_of(const anyval& v) {
    std::string t;
    if (v) v->to_text(t);
    return t;
}

inline anyval vec(std::initializer_list<anyval> items) {
    anyval v = anyval::adopt(anyval_new_vector());
    // A null item is stored too, so vec({nullptr}) has one element without a value and is not an
    // empty vector.
    for (const auto& i : items) v->get_vector()->push_back(i);
    return v;
}

}  // namespace evl_tree
