// Constant values of compiled texts: what a directive attribute written 5, (5),
// 'abc' or -2.5 stands for without being evaluated.
#pragma once

#include "core/anyval.h"
#include "core/rc.h"

class evl_expr;

// Steps down through roots and one-child sequences; null when a step finds no child.
evl_expr* evl_strip_root(evl_expr* e);
// True, with out sharing the constant's value, when the stripped expression is a constant.
bool evl_constant_value(evl_expr* e, anyval& out);
// Compiles a text on its own; out holds the stripped body (its parent is gone).
bool evl_compile_constant(const char* text, int length, rc_ptr<evl_expr>& out);
