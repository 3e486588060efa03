/*
 * Gets a constant without evaluation: a text compiles into a temporary function, wrappers are
 * stripped from its body, and a constant node's stored result is shared.
 */
#include "lang/evl_constant.h"

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"

evl_expr* evl_strip_root(evl_expr* e) {
    while (e) {
        // A sequence with no children or several is returned as is, so it never counts as
        // constant.
        bool wrapper = dynamic_cast<evl_expr_root*>(e) || (dynamic_cast<evl_expr_seq*>(e) && e->children.size() == 1);
        if (!wrapper) return e;
        e = e->child(0);
    }
    return nullptr;
}

bool evl_constant_value(evl_expr* e, anyval& out) {
    out.reset();
    evl_expr* s = evl_strip_root(e);
    if (s && dynamic_cast<evl_expr_constant*>(s)) out = s->result;
    return static_cast<bool>(out);
}

bool evl_compile_constant(const char* text, int length, rc_ptr<evl_expr>& out) {
    out.reset();
    auto f = evl_user_function::make();
    {
        evl_compiler compiler;
        compiler.compile(text, length, f.get());
    }
    // Sharing keeps the stripped node alive once the temporary function is released.
    if (f->body) out = rc_ptr<evl_expr>::share(evl_strip_root(f->body.get()));
    return static_cast<bool>(out);
}
