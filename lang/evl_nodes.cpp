/*
 * Grows the text range of parse nodes and takes trees apart with a work list. Every destructor of
 * a node that holds nodes goes through release_children, which uses evl_node_take_children to move
 * child pointers out, so destroying a deep tree does not nest destructor calls.
 */
#include "lang/evl_nodes.h"

#include "lang/evl_scopes.h"

// Start and end are judged apart: a node at [5, 9) widened by (3, -1) becomes [3, 9).
void evl_node::widen(int first, int end) noexcept {
    if (first != -1 && (first_offset == -1 || first < first_offset)) first_offset = first;
    if (end != -1 && (end_offset == -1 || end > end_offset)) end_offset = end;
}

void evl_node_op::add_operand(evl_node_ptr node) {
    // A node past the fifth is dropped and does not widen the range either. Widening comes before
    // the move, which empties node.
    if (operand_count >= max_operands) return;
    widen_over(node.get());
    operands[operand_count++] = std::move(node);
}

void evl_node_take_children(evl_node* n, std::vector<evl_node_ptr>& out) {
    switch (n->kind) {
    case EVL_NODE_OP:
    case EVL_NODE_LOOP: {
        auto* op = static_cast<evl_node_op*>(n);
        for (auto& slot : op->operands)
            if (slot) out.push_back(std::move(slot));
        op->operand_count = 0;
        break;
    }
    case EVL_NODE_LIST: {
        auto* list = static_cast<evl_node_list*>(n);
        for (auto& e : list->elements)
            if (e) out.push_back(std::move(e));
        list->elements.clear();
        break;
    }
    case EVL_NODE_VARREF: {
        auto* ref = static_cast<evl_node_varref*>(n);
        if (ref->index) out.push_back(std::move(ref->index));
        break;
    }
    case EVL_NODE_FNCALL: {
        auto* call = static_cast<evl_node_fncall*>(n);
        for (auto& a : call->arguments)
            if (a) out.push_back(std::move(a));
        call->arguments.clear();
        break;
    }
    default: break;
    }
}

// Releases the children of a dying node with a work list instead of recursion: a
// child that only the list still holds gives up its own children first, so each
// destructor that runs finds nothing left to release.
static void release_children(evl_node* n) {
    std::vector<evl_node_ptr> work;
    evl_node_take_children(n, work);
    while (!work.empty()) {
        evl_node_ptr child = std::move(work.back());
        work.pop_back();
        // A count of 1 means that child is the last holder. A node shared with someone else keeps
        // its children, since it lives on.
        if (child->ref_count() == 1) evl_node_take_children(child.get(), work);
    }
}

evl_node_op::~evl_node_op() { release_children(this); }
evl_node_list::~evl_node_list() { release_children(this); }
evl_node_varref::~evl_node_varref() { release_children(this); }
evl_node_fncall::~evl_node_fncall() { release_children(this); }
