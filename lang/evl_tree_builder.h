// Turns a parse tree into the expression tree that becomes a user function's body.
#pragma once

#include "core/rc.h"

class evl_node;
class evl_node_op;
class evl_node_varref;
class evl_node_fncall;
class evl_node_list;
class evl_node_const;
class evl_expr;
class evl_expr_localvar;
class evl_user_function;

class evl_tree_builder {
public:
    // Deeper trees are refused: building, evaluating and releasing them would
    // otherwise need a stack as deep as the text is long.
    static constexpr int max_depth = 10000;

    bool build(evl_node* root, evl_user_function* target);

    bool build_node(evl_node* node, rc_ptr<evl_expr>& out);
    bool build_constant(evl_node_const* node, rc_ptr<evl_expr>& out);
    bool build_op(evl_node_op* node, rc_ptr<evl_expr>& out);
    bool build_negation(evl_node_op* node, rc_ptr<evl_expr>& out);
    bool build_assignment(evl_node_op* node, rc_ptr<evl_expr>& out);
    bool build_if(evl_node_op* node, rc_ptr<evl_expr>& out);
    bool build_sequence(evl_node_list* node, rc_ptr<evl_expr>& out);
    bool build_variable(evl_node_varref* node, rc_ptr<evl_expr>& out);
    bool build_call(evl_node_fncall* node, rc_ptr<evl_expr>& out);
    bool build_loop(evl_node_op* node, rc_ptr<evl_expr>& out);
    bool build_assign_target(evl_node* node, rc_ptr<evl_expr>& out);
    bool variable_cell(evl_node_varref* node, rc_ptr<evl_expr_localvar>& out);

private:
    evl_user_function* target_ = nullptr;
    int depth_ = 0;
};
