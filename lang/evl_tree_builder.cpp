/*
 * Turns a parse tree into the expression tree that becomes a function's body. build refuses trees
 * that are too deep, then build_node picks a builder by node kind, and the builders come back to
 * build_node for their operands. Results travel through the out parameter, and a false from any
 * level ends the whole build before a body is set. Nodes that name the same variable share one
 * storage cell, found through the variable itself, and calls are registered with the target
 * function as they are built.
 */
#include "lang/evl_tree_builder.h"

#include <utility>
#include <vector>

#include "core/stack_guard.h"
#include "lang/evl_compile.h"
#include "lang/evl_constant.h"
#include "lang/evl_expr.h"
#include "lang/evl_nodes.h"
#include "lang/evl_scopes.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"

// The compiler's hook into the builder.
bool evl_build_expression_tree(evl_node* root, evl_user_function* target) {
    evl_tree_builder builder;
    return builder.build(root, target);
}

namespace {
template <class T>
rc_ptr<evl_expr> as_expr(rc_ptr<T> p) {
    return rc_ptr<evl_expr>(std::move(p));
}

// A constant, or a sequence or root whose only content is one.
evl_expr_constant* folded_constant(evl_expr* e) { return dynamic_cast<evl_expr_constant*>(evl_strip_root(e)); }

// Measured without recursion, so a tree far too deep is refused before any building.
bool parse_tree_deeper_than(evl_node* root, int limit) {
    // The root counts as depth 1, so a limit of 3 accepts a chain of three nodes. The list only
    // borrows the nodes; the tree keeps them alive.
    std::vector<std::pair<evl_node*, int>> todo{{root, 1}};
    auto push = [&](const evl_node_ptr& n, int d) {
        if (n) todo.emplace_back(n.get(), d);
    };
    while (!todo.empty()) {
        // The pair is copied out, because pop_back destroys the element.
        auto [n, d] = todo.back();
        todo.pop_back();
        if (d > limit) return true;
        switch (n->kind) {
        case EVL_NODE_OP:
        case EVL_NODE_LOOP: {
            auto* op = static_cast<evl_node_op*>(n);
            for (int i = 0; i < op->operand_count && i < evl_node_op::max_operands; ++i) push(op->operands[i], d + 1);
            break;
        }
        case EVL_NODE_LIST:
            for (auto& e : static_cast<evl_node_list*>(n)->elements) push(e, d + 1);
            break;
        case EVL_NODE_VARREF: push(static_cast<evl_node_varref*>(n)->index, d + 1); break;
        case EVL_NODE_FNCALL:
            for (auto& a : static_cast<evl_node_fncall*>(n)->arguments) push(a, d + 1);
            break;
        default: break;
        }
    }
    return false;
}

// Counts one level of build_node and takes it back on every way out, early returns included.
struct depth_guard {
    explicit depth_guard(int& d) : depth(d) { ++depth; }
    ~depth_guard() { --depth; }
    int& depth;
};
}  // namespace

bool evl_tree_builder::build(evl_node* root, evl_user_function* target) {
    if (!root || !target) return false;
    target_ = target;
    depth_ = 0;
    // This must come before build_node, which recurses once per level of the tree.
    if (parse_tree_deeper_than(root, max_depth)) return false;
    rc_ptr<evl_expr> built;
    if (!build_node(root, built)) return false;
    // The body is set only once the whole tree is built, so a failed build does not replace the
    // one the target has.
    target->set_body(std::move(built));
    return true;
}

// On true, out holds an expression that covers the node's text range; on false it is empty. A null
// node is a failure, so a missing operand fails the build around it.
bool evl_tree_builder::build_node(evl_node* node, rc_ptr<evl_expr>& out) {
    out.reset();
    if (!node) return false;
    depth_guard guard(depth_);
    // The count bounds the nesting, but it cannot tell how much stack was already in use when the
    // build began, so the stack is asked about at each level too.
    if (depth_ > max_depth || !stack_has_room()) return false;
    bool ok = false;
    switch (node->kind) {
    case EVL_NODE_CONST: ok = build_constant(static_cast<evl_node_const*>(node), out); break;
    case EVL_NODE_OP: ok = build_op(static_cast<evl_node_op*>(node), out); break;
    case EVL_NODE_LIST: ok = build_sequence(static_cast<evl_node_list*>(node), out); break;
    case EVL_NODE_VARREF: ok = build_variable(static_cast<evl_node_varref*>(node), out); break;
    case EVL_NODE_FNCALL: ok = build_call(static_cast<evl_node_fncall*>(node), out); break;
    case EVL_NODE_LOOP: ok = build_loop(static_cast<evl_node_op*>(node), out); break;
    default: break;
    }
    // A builder can fail with out already filled: build_op stores its node before it builds the
    // operands. The half-built node is dropped here.
    if (!ok) {
        out.reset();
        return false;
    }
    // Some builders return an operand's expression as their own, as unary plus does. For "+x" this
    // widens the range of x from [1, 2) to [0, 2), given a plus node that covers both.
    out->widen_offsets(node->first_offset, node->end_offset);
    return true;
}

bool evl_tree_builder::build_constant(evl_node_const* node, rc_ptr<evl_expr>& out) {
    auto c = evl_expr_constant::make(node->value);
    // Despite its name, last_offset receives the node's end offset, which is one past the last
    // token.
    c->first_offset = node->first_offset;
    c->last_offset = node->end_offset;
    out = as_expr(std::move(c));
    return true;
}

// Children keep the order of the list. An empty list gives a sequence without children, which is a
// success.
bool evl_tree_builder::build_sequence(evl_node_list* node, rc_ptr<evl_expr>& out) {
    auto seq = evl_expr_seq::make();
    for (std::size_t i = 0; i < node->elements.size(); ++i) {
        rc_ptr<evl_expr> e;
        if (!build_node(node->elements[i].get(), e)) return false;
        seq->set_child(i, std::move(e));
    }
    out = as_expr(std::move(seq));
    return true;
}

// Finds the one cell that all uses of a variable share: in x = x + 1 the target makes it and the
// read on the right gets the same one. Without this sharing a store would not be seen by later
// reads.
bool evl_tree_builder::variable_cell(evl_node_varref* node, rc_ptr<evl_expr_localvar>& out) {
    evl_local_var* var = node->variable.get();
    if (!var) return false;
    if (var->predeclared) {
        // ARGS belongs to the function being built, so its cell comes from the target, and the
        // build fails if the target has none.
        out = target_->args;
        return static_cast<bool>(out);
    }
    if (!var->cell) {
        // The first use makes the cell; the variable nodes that read it hold it.
        out = evl_expr_localvar::make();
        var->cell = out.get();
        return true;
    }
    // The variable keeps only a plain pointer, so the new user gets a counted one.
    out = rc_ptr<evl_expr_localvar>::share(var->cell);
    return true;
}

// A plain x becomes a variable node; x[i] becomes an index node with the variable as child 0 and
// the index as child 1.
bool evl_tree_builder::build_variable(evl_node_varref* node, rc_ptr<evl_expr>& out) {
    rc_ptr<evl_expr_localvar> cell;
    if (!variable_cell(node, cell)) return false;
    auto ref = evl_expr_var_ref::make(cell, node->declaration != 0);
    ref->first_offset = node->first_offset;
    ref->last_offset = node->end_offset;
    if (!node->index) {
        out = as_expr(std::move(ref));
        return true;
    }
    rc_ptr<evl_expr> index;
    if (!build_node(node->index.get(), index)) return false;
    auto idx = evl_expr_index::make();
    idx->append_child(as_expr(std::move(ref)));
    idx->append_child(std::move(index));
    out = as_expr(std::move(idx));
    return true;
}

// Makes the assignment node with its variable and, for x[i], the index as child 1. Child 0, the
// value, is left for the caller to set. Anything but a variable reference is refused, so 5 = x
// does not build.
bool evl_tree_builder::build_assign_target(evl_node* node, rc_ptr<evl_expr>& out) {
    if (!node || node->kind != EVL_NODE_VARREF) return false;
    auto* var = static_cast<evl_node_varref*>(node);
    rc_ptr<evl_expr_localvar> cell;
    if (!variable_cell(var, cell)) return false;
    auto assign = evl_expr_var_assign::make(cell);
    // The offsets are set by hand because this node does not come out of build_node, which widens
    // the others.
    assign->first_offset = var->first_offset;
    assign->last_offset = var->end_offset;
    if (var->index) {
        rc_ptr<evl_expr> index;
        if (!build_node(var->index.get(), index)) return false;
        assign->set_child(1, std::move(index));
    }
    out = as_expr(std::move(assign));
    return true;
}

bool evl_tree_builder::build_call(evl_node_fncall* node, rc_ptr<evl_expr>& out) {
    auto call = evl_expr_fncall::make(node->user_call != 0, node->name);
    call->first_offset = node->first_offset;
    call->last_offset = node->end_offset;
    for (auto& arg : node->arguments) {
        rc_ptr<evl_expr> a;
        if (!build_node(arg.get(), a)) return false;
        call->append_child(std::move(a));
    }
    // This runs after the arguments are built, so for f(g(x)) the call of g is registered before
    // that of f. It also has to come before as_expr, which moves the pointer away.
    target_->add_dependency(call);
    out = as_expr(std::move(call));
    return true;
}

namespace {
template <class T>
rc_ptr<evl_expr> make_node() {
    return as_expr(T::make());
}

// Makes an empty node for an operator; build_op appends the operands. Codes not listed give null,
// which build_op reports as a failure.
rc_ptr<evl_expr> make_op_node(int op) {
    switch (op) {
    case EVL_OP_NEG: return make_node<evl_expr_unary_neg>();
    case EVL_OP_INV: return make_node<evl_expr_unary_inv>();
    case EVL_OP_NOT: return make_node<evl_expr_unary_lnot>();
    case EVL_OP_SHL: return make_node<evl_expr_binary_shl>();
    case EVL_OP_SHR: return make_node<evl_expr_binary_shr>();
    case EVL_OP_BITAND: return make_node<evl_expr_binary_and>();
    case EVL_OP_BITOR: return make_node<evl_expr_binary_or>();
    case EVL_OP_BITXOR: return make_node<evl_expr_binary_xor>();
    case EVL_OP_MUL: return make_node<evl_expr_binary_mul>();
    case EVL_OP_DIV: return make_node<evl_expr_binary_div>();
    case EVL_OP_REM: return make_node<evl_expr_binary_rem>();
    case EVL_OP_ADD: return make_node<evl_expr_binary_add>();
    case EVL_OP_SUB: return make_node<evl_expr_binary_sub>();
    case EVL_OP_AND: return make_node<evl_expr_binary_land>();
    case EVL_OP_OR: return make_node<evl_expr_binary_lor>();
    case EVL_OP_EQ: return make_node<evl_expr_compare_eq>();
    case EVL_OP_NE: return make_node<evl_expr_compare_ne>();
    case EVL_OP_GT: return make_node<evl_expr_compare_gt>();
    case EVL_OP_GE: return make_node<evl_expr_compare_ge>();
    case EVL_OP_LT: return make_node<evl_expr_compare_lt>();
    case EVL_OP_LE: return make_node<evl_expr_compare_le>();
    case EVL_OP_INDEX: return make_node<evl_expr_index>();
    case EVL_OP_IF: return make_node<evl_expr_if>();
    case EVL_OP_RETURN: return make_node<evl_expr_return>();
    case EVL_OP_BREAK: return make_node<evl_expr_break>();
    case EVL_OP_CONTINUE: return make_node<evl_expr_continue>();
    default: return nullptr;
    }
}
}  // namespace

// The cases that need locals of their own live apart from the common path, so
// the frame that deep operator chains recurse through stays small.
[[gnu::noinline]] bool evl_tree_builder::build_negation(evl_node_op* node, rc_ptr<evl_expr>& out) {
    rc_ptr<evl_expr> operand;
    if (!build_node(node->operands[0].get(), operand)) return false;
    // The operand is built first, so nested signs fold from the inside: for - -5 the inner node
    // gives -5 and the outer one 5. The constant may sit inside a sequence, which is then returned
    // whole with the changed constant in it.
    if (evl_expr_constant* c = folded_constant(operand.get())) {
        // The negated value is a new one: the parse node shares its value with
        // every copy built from it (a for loop builds its variable four times).
        anyval_imp* v = c->result.get();
        if (v && v->type_code() == anyval_type_int) {
            std::int32_t i = 0;
            v->get_int(i);
            // Subtracting in unsigned arithmetic avoids signed overflow: -2147483648 negated wraps
            // to itself, as evl_negate does at run time.
            c->result = anyval_make_int(static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(i)));
            out = std::move(operand);
            return true;
        }
        if (v && v->type_code() == anyval_type_float) {
            double d = 0;
            v->get_double(d);
            c->result = anyval_make_float(-d);
            out = std::move(operand);
            return true;
        }
    }
    // Constants that are not numbers, or hold no value, end up here too and are negated when the
    // expression runs.
    auto neg = evl_expr_unary_neg::make();
    neg->append_child(std::move(operand));
    out = as_expr(std::move(neg));
    return true;
}

// For x[i] = v the finished node has v as child 0 and i as child 1.
[[gnu::noinline]] bool evl_tree_builder::build_assignment(evl_node_op* node, rc_ptr<evl_expr>& out) {
    rc_ptr<evl_expr> assign;
    if (!build_assign_target(node->operands[0].get(), assign)) return false;
    rc_ptr<evl_expr> value;
    if (!build_node(node->operands[1].get(), value)) return false;
    assign->set_child(0, std::move(value));
    out = std::move(assign);
    return true;
}

[[gnu::noinline]] bool evl_tree_builder::build_if(evl_node_op* node, rc_ptr<evl_expr>& out) {
    auto n = evl_expr_if::make();
    for (int i = 0; i < 3; ++i) {
        rc_ptr<evl_expr> e;
        if (i < node->operand_count) {
            if (!build_node(node->operands[i].get(), e)) return false;
        } else {
            // The node always gets three children: an "if" with two operands has the constant 0 as
            // its third. An operand that is counted but null still fails the build.
            e = as_expr(evl_expr_constant::make(anyval_make_int(0)));
        }
        n->append_child(std::move(e));
    }
    out = as_expr(std::move(n));
    return true;
}

bool evl_tree_builder::build_op(evl_node_op* node, rc_ptr<evl_expr>& out) {
    switch (node->op) {
    // Unary plus has no node of its own; the operand's expression stands for it.
    case EVL_OP_PLUS: return build_node(node->operands[0].get(), out);
    case EVL_OP_NEG: return build_negation(node, out);
    case EVL_OP_ASSIGN: return build_assignment(node, out);
    case EVL_OP_IF: return build_if(node, out);
    case EVL_OP_WHILE:
    case EVL_OP_FOR: return false;  // loops come as loop nodes
    default: break;
    }
    out = make_op_node(node->op);
    if (!out) return false;
    // Operands become children in their written order, so the left one is child 0. A node with no
    // operands, such as a break, stays without children.
    for (int i = 0; i < node->operand_count; ++i) {
        rc_ptr<evl_expr> e;
        if (!build_node(node->operands[i].get(), e)) return false;
        out->append_child(std::move(e));
    }
    return true;
}

// The loop node has four slots: 0 start, 1 condition, 2 step, 3 body. A while fills only 1 and 3.
bool evl_tree_builder::build_loop(evl_node_op* node, rc_ptr<evl_expr>& out) {
    auto loop = evl_expr_for::make();
    if (node->op == EVL_OP_WHILE) {
        rc_ptr<evl_expr> cond, body;
        if (!build_node(node->operands[0].get(), cond)) return false;
        if (!build_node(node->operands[1].get(), body)) return false;
        loop->set_child(1, std::move(cond));
        loop->set_child(3, std::move(body));
        out = as_expr(std::move(loop));
        return true;
    }
    if (node->op != EVL_OP_FOR) return false;
    // The variable is built four times, since each place in the tree gets a node of its own; all
    // four share one cell. With v[f()] as the variable, the call of f is therefore built and
    // registered four times.
    evl_node* var = node->operands[0].get();
    // for v = a to b do s: v = a; while v <= b: s; v = v + 1
    rc_ptr<evl_expr> init, start;
    if (!build_assign_target(var, init)) return false;
    if (!build_node(node->operands[1].get(), start)) return false;
    init->set_child(0, std::move(start));
    loop->set_child(0, std::move(init));

    rc_ptr<evl_expr> read, limit;
    if (!build_node(var, read)) return false;
    // The limit becomes part of the condition and is not kept from the start, so a body that
    // changes b changes when the loop ends.
    if (!build_node(node->operands[2].get(), limit)) return false;
    auto cond = evl_expr_compare_le::make();
    cond->append_child(std::move(read));
    cond->append_child(std::move(limit));
    loop->set_child(1, as_expr(std::move(cond)));

    rc_ptr<evl_expr> step, read2;
    if (!build_assign_target(var, step)) return false;
    if (!build_node(var, read2)) return false;
    auto add = evl_expr_binary_add::make();
    add->append_child(std::move(read2));
    // With 1 to 3 the body sees 1, 2 and 3, and the variable is left at 4. A sum of two numbers is
    // a float in this language, so an integer start turns into a float at the first step.
    add->append_child(as_expr(evl_expr_constant::make(anyval_make_int(1))));
    step->set_child(0, as_expr(std::move(add)));
    loop->set_child(2, std::move(step));

    // The body is built last but has the highest slot anyway; by now the loop variable has its
    // cell, which reads in the body pick up.
    rc_ptr<evl_expr> body;
    if (!build_node(node->operands[3].get(), body)) return false;
    loop->set_child(3, std::move(body));
    out = as_expr(std::move(loop));
    return true;
}
