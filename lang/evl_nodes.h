// Parse nodes: the tree that the grammar's actions build and the tree builder reads.
#pragma once

#include <string>
#include <vector>

#include "core/anyval.h"
#include "core/rc.h"

class evl_local_var;

enum evl_node_kind : int {
    EVL_NODE_CONST = 1,
    EVL_NODE_OP = 2,
    EVL_NODE_LIST = 3,
    EVL_NODE_VARREF = 4,
    EVL_NODE_FNCALL = 5,
    EVL_NODE_LOOP = 6,
};

enum evl_op_code : int {
    EVL_OP_PLUS = 0,  // unary +
    EVL_OP_NEG = 1,   // unary -
    EVL_OP_INV = 2,   // ~
    EVL_OP_NOT = 3,
    EVL_OP_SHL = 4,
    EVL_OP_SHR = 5,
    EVL_OP_BITAND = 6,
    EVL_OP_BITOR = 7,
    EVL_OP_BITXOR = 8,
    EVL_OP_MUL = 9,
    EVL_OP_DIV = 10,
    EVL_OP_REM = 11,
    EVL_OP_ADD = 12,
    EVL_OP_SUB = 13,
    EVL_OP_AND = 14,
    EVL_OP_OR = 15,
    EVL_OP_EQ = 16,
    EVL_OP_NE = 17,
    EVL_OP_GT = 18,
    EVL_OP_GE = 19,
    EVL_OP_LT = 20,
    EVL_OP_LE = 21,
    EVL_OP_INDEX = 22,
    EVL_OP_ASSIGN = 23,
    EVL_OP_IF = 24,
    EVL_OP_WHILE = 25,
    EVL_OP_FOR = 26,
    EVL_OP_RETURN = 27,
    EVL_OP_BREAK = 28,
    EVL_OP_CONTINUE = 29,
};

using evl_node_ptr = rc_ptr<class evl_node>;

// Base of every parse node. first_offset and end_offset are the byte range of the
// text the node was built from (end is one past its last token); -1 while unset.
// Trees can be as deep as the text is long (a + b + c ... nests to the left), so
// nodes that hold nodes give them up without recursion when they are destroyed.
class evl_node : public rc_object {
public:
    explicit evl_node(int k) noexcept : kind(k) {}

    // Covers [first, end) as well; -1 values are ignored.
    void widen(int first, int end) noexcept;
    void widen_over(const evl_node* other) noexcept {
        if (other) widen(other->first_offset, other->end_offset);
    }

    int kind;
    int first_offset = -1;
    int end_offset = -1;
};

class evl_node_const : public evl_node {
public:
    evl_node_const() noexcept : evl_node(EVL_NODE_CONST) {}
    explicit evl_node_const(anyval v) noexcept : evl_node(EVL_NODE_CONST), value(std::move(v)) {}

    anyval value;
};

class evl_node_op : public evl_node {
public:
    static constexpr int max_operands = 5;

    explicit evl_node_op(int op_code) noexcept : evl_node(EVL_NODE_OP), op(op_code) {}
    ~evl_node_op() override;

    // Puts the node into the next free slot and widens over it.
    void add_operand(evl_node_ptr node);

    int op;
    int operand_count = 0;
    evl_node_ptr operands[max_operands];

protected:
    evl_node_op(int k, int op_code) noexcept : evl_node(k), op(op_code) {}
};

class evl_node_list : public evl_node {
public:
    evl_node_list() noexcept : evl_node(EVL_NODE_LIST) {}
    ~evl_node_list() override;

    std::vector<evl_node_ptr> elements;
};

class evl_node_varref : public evl_node {
public:
    evl_node_varref() noexcept : evl_node(EVL_NODE_VARREF) {}
    ~evl_node_varref() override;

    rc_ptr<evl_local_var> variable;
    evl_node_ptr index;   // null when the variable is not indexed
    int declaration = 0;  // 1 for the node that a declaration made
};

class evl_node_fncall : public evl_node {
public:
    evl_node_fncall() noexcept : evl_node(EVL_NODE_FNCALL) {}
    ~evl_node_fncall() override;

    unsigned char user_call = 0;  // 1 for a call written with "@"
    std::string name;
    std::vector<evl_node_ptr> arguments;
};

// A while (op 25) or for (op 26) node; the body is its last operand.
class evl_node_loop : public evl_node_op {
public:
    explicit evl_node_loop(int op_code) noexcept : evl_node_op(EVL_NODE_LOOP, op_code) {}

    int enclosing_loop = -1;  // pool index of the loop around this one's body, -1 none
};

// Appends the nodes that n holds directly to out (in order), leaving n without them.
void evl_node_take_children(evl_node* n, std::vector<evl_node_ptr>& out);
