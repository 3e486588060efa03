// The loop code, building: the compact form of a loop made from its tree,
// with the invalidation lists of its stores and the code chosen for each node.
#include "lang/evl_loop_code.h"

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "lang/evl_expr_fncall.h"
#include "lang/evl_loop_code_parts.h"
#include "lang/xfn_general.h"

namespace evl_lc {

bool classify(const evl_expr* e, lc_op& op) {
    const std::type_info& t = typeid(*e);
    struct row {
        const std::type_info* type;
        lc_op op;
    };
    static const row rows[] = {
        {&typeid(evl_expr_constant), op_const},
        {&typeid(evl_expr_var_ref), op_ref},
        {&typeid(evl_expr_var_assign), op_assign},
        {&typeid(evl_expr_seq), op_seq},
        {&typeid(evl_expr_if), op_if},
        {&typeid(evl_expr_for), op_for},
        {&typeid(evl_expr_break), op_break},
        {&typeid(evl_expr_continue), op_continue},
        {&typeid(evl_expr_return), op_return},
        {&typeid(evl_expr_unary_neg), op_neg},
        {&typeid(evl_expr_unary_inv), op_inv},
        {&typeid(evl_expr_unary_lnot), op_lnot},
        {&typeid(evl_expr_binary_add), op_add},
        {&typeid(evl_expr_binary_sub), op_sub},
        {&typeid(evl_expr_binary_mul), op_mul},
        {&typeid(evl_expr_binary_div), op_div},
        {&typeid(evl_expr_binary_rem), op_rem},
        {&typeid(evl_expr_binary_and), op_and},
        {&typeid(evl_expr_binary_or), op_or},
        {&typeid(evl_expr_binary_xor), op_xor},
        {&typeid(evl_expr_binary_shl), op_shl},
        {&typeid(evl_expr_binary_shr), op_shr},
        {&typeid(evl_expr_index), op_index},
        {&typeid(evl_expr_compare_eq), op_eq},
        {&typeid(evl_expr_compare_ne), op_ne},
        {&typeid(evl_expr_compare_lt), op_lt},
        {&typeid(evl_expr_compare_le), op_le},
        {&typeid(evl_expr_compare_gt), op_gt},
        {&typeid(evl_expr_compare_ge), op_ge},
        {&typeid(evl_expr_binary_land), op_land},
        {&typeid(evl_expr_binary_lor), op_lor},
        {&typeid(evl_expr_fncall), op_call},
    };
    for (const row& r : rows) {
        if (*r.type == t) {
            op = r.op;
            return true;
        }
    }
    return false;
}

// How many child slots each kind has, and which of them may be empty.
bool children_fit(lc_op op, const evl_expr* e) {
    auto has = [e](std::size_t i) { return e->child(i) != nullptr; };
    const std::size_t n = e->children.size();
    switch (op) {
        case op_const:
        case op_ref:
        case op_decl:
        case op_break:
        case op_continue:
            return n == 0;
        case op_assign:
            return n == 2 && has(0) && !has(1);
        case op_assign_at:
            return n == 2 && has(0) && has(1);
        case op_seq:
        case op_call:
            for (std::size_t i = 0; i < n; ++i)
                if (!has(i)) return false;
            return true;
        case op_if:
            return n == 3 && has(0) && has(1) && has(2);
        case op_for:
            return n == 4 && has(3);
        case op_return:
        case op_neg:
        case op_inv:
        case op_lnot:
            return n == 1 && has(0);
        default:
            return n == 2 && has(0) && has(1);
    }
}

bool pure_row(const evl_xfn_binding& b) {
    return b.ops && b.ops->is_valid == evl_xfn_always_valid && xfn_general_row(b.ops);
}

}  // namespace evl_lc

namespace {

bool keeps_flag(lc_op op) {
    switch (op) {
        case op_const:
        case op_ref:
        case op_assign:
        case op_assign_at:
        case op_break:
        case op_continue:
        case op_return:
            return false;
        default:
            return true;
    }
}

bool is_store(lc_op op) { return op == op_assign || op == op_assign_at || op == op_decl; }

}  // namespace

namespace {

// One build: the loop code being made, and where each tree node and each
// cell went in it.
struct lc_builder {
    evl_loop_code& code;
    std::vector<lc_node>& nodes;
    std::unordered_map<const evl_expr*, std::int32_t> index;
    std::unordered_map<const evl_expr_localvar*, std::int32_t> regs;
    std::int32_t count = 0;

    lc_node& at(std::int32_t n) { return nodes[static_cast<std::size_t>(n)]; }

    // The nodes of the loop's tree in preorder; false when one is of a kind
    // the loop code does not run.
    bool add_nodes(evl_expr_for* loop) {
        // An explicit stack: children are pushed last to first.
        std::vector<std::pair<evl_expr*, std::int32_t>> todo{{loop, -1}};
        while (!todo.empty()) {
            auto [e, parent] = todo.back();
            todo.pop_back();
            lc_op op;
            if (!classify(e, op)) return false;
            if (op == op_ref && static_cast<evl_expr_var_ref*>(e)->declares) op = op_decl;
            if (op == op_assign && e->child(1)) op = op_assign_at;
            if (!children_fit(op, e)) return false;
            if (!index.emplace(e, static_cast<std::int32_t>(nodes.size())).second) return false;
            if (!add_node(e, op, parent)) return false;
            const std::int32_t me = static_cast<std::int32_t>(nodes.size()) - 1;
            for (std::size_t i = e->children.size(); i-- > 0;)
                if (evl_expr* c = e->child(i)) todo.emplace_back(c, me);
        }
        count = static_cast<std::int32_t>(nodes.size());
        return true;
    }

    bool add_node(evl_expr* e, lc_op op, std::int32_t parent) {
        lc_node nd;
        nd.op = op;
        nd.keeps_flag = keeps_flag(op);
        nd.parent = parent;
        nd.tree = e;
        if (op == op_ref || op == op_decl || op == op_assign || op == op_assign_at) {
            evl_expr_localvar* c = static_cast<evl_expr_cell_node*>(e)->cell.get();
            if (!c) return false;
            auto [it, fresh] = regs.emplace(c, static_cast<std::int32_t>(code.cells.size()));
            if (fresh) code.cells.push_back(c);
            nd.reg = it->second;
        }
        if (op == op_call) {
            nd.call = static_cast<std::int32_t>(code.calls.size());
            code.calls.emplace_back();
            code.calls.back().boxes.resize(e->children.size());
        }
        nodes.push_back(nd);
        return true;
    }

    // Subtree ends (from the last node back) and the lists of children.
    void link_children() {
        for (std::int32_t n = 0; n < count; ++n) at(n).end = n + 1;
        for (std::int32_t n = count; n-- > 1;) {
            lc_node& p = at(at(n).parent);
            if (at(n).end > p.end) p.end = at(n).end;
        }
        for (std::int32_t n = 0; n < count; ++n) {
            lc_node& nd = at(n);
            nd.first = static_cast<std::int32_t>(code.kids.size());
            nd.count = static_cast<std::int32_t>(nd.tree->children.size());
            for (const auto& c : nd.tree->children) code.kids.push_back(c ? index.at(c.get()) : -1);
            if (nd.count > 0) nd.ka = code.kids[static_cast<std::size_t>(nd.first)];
            if (nd.count > 1) nd.kb = code.kids[static_cast<std::size_t>(nd.first + 1)];
        }
    }

    // The nodes that store, or hold a store below them.
    std::vector<std::uint8_t> find_stores() {
        std::vector<std::uint8_t> stores(static_cast<std::size_t>(count), 0);
        for (std::int32_t n = count; n-- > 0;) {
            const lc_node& nd = at(n);
            if (is_store(nd.op)) stores[static_cast<std::size_t>(n)] = 1;
            if (stores[static_cast<std::size_t>(n)] && nd.parent >= 0) stores[static_cast<std::size_t>(nd.parent)] = 1;
        }
        return stores;
    }

    // What the stores change for the nodes around them.
    void mark_stores(const std::vector<std::uint8_t>& stores) {
        // A call whose arguments store: its flag is the callee's word, so the
        // reads before it must keep flags that the store can clear.
        for (std::int32_t n = 0; n < count; ++n)
            if (at(n).op == op_call && stores[static_cast<std::size_t>(n)]) code.track_refs = true;
        if (code.track_refs)
            for (lc_node& nd : nodes)
                if (nd.op == op_ref) nd.keeps_flag = true;
        for (std::int32_t n = 0; n < count; ++n) {
            lc_node& nd = at(n);
            if (nd.count == 2 && nd.op != op_assign) {
                const std::int32_t r = code.kids[static_cast<std::size_t>(nd.first + 1)];
                nd.right_stores = r >= 0 && stores[static_cast<std::size_t>(r)];
            }
            if ((nd.op == op_add || nd.op == op_call) && nd.parent >= 0) {
                const lc_node& p = at(nd.parent);
                if (p.op == op_assign && code.kids[static_cast<std::size_t>(p.first)] == n) nd.store_reg = p.reg;
            }
        }
        mark_appends();
    }

    // A "+" on the chain of left operands under a "+" that is the value of a
    // plain store, whose right operands above it are constants or reads of
    // other cells, appends to the stored cell's text (s = s + a + b).
    void mark_appends() {
        for (std::int32_t n = 0; n < count; ++n) {
            lc_node& nd = at(n);
            if (nd.op != op_add) continue;
            std::int32_t top = n;
            while (at(top).store_reg < 0) {
                const std::int32_t p = at(top).parent;
                if (p < 0 || at(p).op != op_add || at(p).ka != top) break;
                top = p;
            }
            const std::int32_t r = at(top).store_reg;
            // A lone "+" that is the value of the store appends to its own result.
            if (r < 0 || (top == n && (nd.ka < 0 || at(nd.ka).op != op_add))) continue;
            bool plain_rights = true;
            for (std::int32_t q = n; q != top; q = at(q).parent) {
                const std::int32_t k = at(at(q).parent).kb;
                const lc_node* right = k >= 0 ? &at(k) : nullptr;
                if (!right || (right->op != op_const && !(right->op == op_ref && right->reg != r))) plain_rights = false;
            }
            if (plain_rights) nd.append_reg = r;
        }
    }

    // What each store clears: for every reader of the cell under the loop,
    // the flags on its way up to the first node that also holds the store
    // (that node and those above it are running and set their flags from
    // their children when they end). Readers outside the loop are
    // invalidated when the loop ends: nothing reads them before.
    void list_invalidations() {
        std::vector<std::int32_t> mark(static_cast<std::size_t>(count), -1);
        for (std::int32_t s = 0; s < count; ++s) {
            lc_node& st = at(s);
            if (!is_store(st.op)) continue;
            st.inval_first = static_cast<std::int32_t>(code.inval.size());
            for (const evl_expr* r : code.cells[static_cast<std::size_t>(st.reg)]->readers) {
                auto it = index.find(r);
                if (it != index.end()) list_reader_chain(s, it->second, mark);
            }
            st.inval_count = static_cast<std::int32_t>(code.inval.size()) - st.inval_first;
        }
    }

    void list_reader_chain(std::int32_t s, std::int32_t reader, std::vector<std::int32_t>& mark) {
        lc_node& st = at(s);
        for (std::int32_t q = reader; q >= 0; q = at(q).parent) {
            const lc_node& qn = at(q);
            if (q <= s && s < qn.end) break;  // q holds the store
            if (!qn.keeps_flag || mark[static_cast<std::size_t>(q)] == s) continue;
            mark[static_cast<std::size_t>(q)] = s;
            // A plain store's own value node (s = s + x) is cleared by the
            // store itself, right where it is set.
            if (st.op == op_assign && q == st.ka) {
                st.clears_value = true;
                continue;
            }
            code.inval.push_back(q);
        }
    }

    // The bodies of the functions called, the code of each node, and the run
    // state's buffers with the pointers into them.
    void finish() {
        code.tree_count = count;
        for (std::int32_t n = 0; n < count; ++n) {
            const lc_node& nd = at(n);
            if (nd.op != op_call) continue;
            const evl_xfn_binding& b = static_cast<const evl_expr_fncall*>(nd.tree)->binding;
            if (b.ops == &evl_user_function_ops && b.ctx) code.add_inline(n, static_cast<evl_user_function*>(b.ctx));
        }
        code.choose_code();
        const std::size_t all = nodes.size();
        code.slot.resize(all);
        code.flag.resize(all);
        code.last_index.resize(all);
        code.reg.resize(code.cells.size());
        code.stored.resize(code.cells.size());
        for (lc_node& nd : nodes) point_operands(nd);
    }

    // Where an operator's operands are read from for the run: a register
    // for a read, else the operand's slot.
    const lc_val* operand_slot(std::int32_t r, std::int32_t k) {
        return r >= 0 ? &code.reg[static_cast<std::size_t>(r)] : &code.slot[static_cast<std::size_t>(k)];
    }

    void point_operands(lc_node& nd) {
        nd.inval_begin = code.inval.data() + nd.inval_first;
        nd.inval_end = nd.inval_begin + nd.inval_count;
        if (nd.index_compare) {
            const lc_node& x = at(nd.ka);
            nd.pa = operand_slot(x.rb, x.kb);
            nd.pb = operand_slot(nd.rb, nd.kb);
            return;
        }
        const lc_node* on = &nd;  // the node whose operands pa and pb show
        if (nd.quick >= quick_add)
            on = &at(nd.ka);
        else if (!nd.element_direct)
            return;
        nd.pa = operand_slot(on->ra, on->ka);
        nd.pb = operand_slot(on->rb, on->kb);
    }
};

// The stack that running the nodes may take: every parent comes before its
// children, and an inlined body runs below its call.
std::size_t stack_need_of(const std::vector<lc_node>& nodes, bool inlines) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t per_level = 2048;
#else
    constexpr std::size_t per_level = 512;
#endif
    std::vector<std::int32_t> depth(nodes.size(), 1);
    std::int32_t deepest = 0;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const std::int32_t p = nodes[n].parent;
        if (p >= 0 && static_cast<std::size_t>(p) < n) depth[n] = depth[static_cast<std::size_t>(p)] + 1;
        if (depth[n] > deepest) deepest = depth[n];
    }
    // Inlined bodies nest once, below one call of the loop's own nodes.
    if (inlines) deepest *= 2;
    return static_cast<std::size_t>(deepest) * per_level;
}

}  // namespace

evl_loop_code* evl_build_loop_code(evl_expr_for* loop) {
    auto code = std::make_unique<evl_loop_code>();
    lc_builder b{*code, code->nodes, {}, {}};
    if (!b.add_nodes(loop)) return nullptr;
    b.link_children();
    b.mark_stores(b.find_stores());
    b.list_invalidations();
    b.finish();
    code->stack_need = stack_need_of(code->nodes, !code->inlines.empty());
    for (const lc_node& nd : code->nodes)
        if (nd.op == op_assign_at || nd.op == op_call) code->may_note = true;
    return code.release();
}

void evl_free_loop_code(evl_loop_code* code) noexcept { delete code; }

// for v = a to b: the step stores v + 1 back into v; the condition compares
// reads and constants.
void evl_loop_code::find_counting(lc_node& loop) {
    auto at = [this](std::int32_t k) -> const lc_node* { return k >= 0 ? &nodes[static_cast<std::size_t>(k)] : nullptr; };
    const lc_node* cond = at(kids[static_cast<std::size_t>(loop.first + 1)]);
    if (cond && cond->op >= op_eq && cond->op <= op_ge) {
        auto direct = [this](std::int32_t k) {
            const lc_op op = nodes[static_cast<std::size_t>(k)].op;
            return op == op_ref || op == op_const;
        };
        loop.cond_direct = !track_refs && direct(cond->ka) && direct(cond->kb);
    }
    const lc_node* step = at(kids[static_cast<std::size_t>(loop.first + 2)]);
    if (!step || step->op != op_assign) return;
    const lc_node* sum = at(step->ka);
    if (!sum || sum->op != op_add) return;
    const lc_node* a = at(sum->ka);
    const lc_node* b = at(sum->kb);
    if (a->op != op_ref || a->reg != step->reg || b->op != op_const) return;
    const anyval& c = b->tree->result;
    if (!c) return;
    if (&typeid(*c) == &typeid(anyval_imp_int))
        loop.step_by = static_cast<const anyval_imp_int*>(c.get())->value;
    else if (&typeid(*c) == &typeid(anyval_imp_float))
        loop.step_by = static_cast<const anyval_imp_float*>(c.get())->value;
    else
        return;
    loop.counting = true;
}

// A body of stores (declarations are stores whose flag is set, so they are
// not among them): a sequence, or one store that the loop runs in line.
void evl_loop_code::find_stores_body(lc_node& loop) {
    auto plain_store = [this](std::int32_t k) {
        const lc_op op = nodes[static_cast<std::size_t>(k)].op;
        return op == op_assign || op == op_assign_at;
    };
    const std::int32_t body = kids[static_cast<std::size_t>(loop.first + 3)];
    const lc_node& bn = nodes[static_cast<std::size_t>(body)];
    if (plain_store(body) && bn.quick) {
        loop.stores_body = true;
        loop.body_first = loop.first + 3;
        loop.body_count = 1;
    } else if (bn.op == op_seq && bn.count > 0) {
        bool all_stores = true;
        for (std::int32_t i = 0; i < bn.count; ++i) all_stores = all_stores && plain_store(kid(bn, i));
        if (all_stores) {
            loop.stores_body = true;
            loop.body_first = bn.first;
            loop.body_count = bn.count;
        }
    }
}

// How an operator's code takes an operand: a read or a constant in place,
// any other node (or an empty slot) through its own code.
int evl_loop_code::operand_kind(std::int32_t k) const {
    if (k < 0) return k_node;
    const lc_op op = nodes[static_cast<std::size_t>(k)].op;
    if (op == op_ref && !track_refs) return k_ref;
    if (op == op_const) return k_const;
    return k_node;
}

// A plain store, fused with its value's operator when that is add to div on
// reads and constants.
void evl_loop_code::choose_store(lc_node& nd) {
    nd.fn = store_of;
    const lc_node& v = nodes[static_cast<std::size_t>(nd.ka)];
    if (v.op < op_add || v.op > op_div) return;
    const lc_fn fused = store_operator_code(v.op, operand_kind(v.ka), operand_kind(v.kb));
    if (!fused) return;
    nd.fn = fused;
    // A constant operand that is not a number never takes the number path,
    // so the loop does not try it.
    auto number_or_read = [this](std::int32_t k) {
        const lc_node& o = nodes[static_cast<std::size_t>(k)];
        if (o.op != op_const) return true;
        const anyval_imp* p = o.tree->result.get();
        return p && (&typeid(*p) == &typeid(anyval_imp_int) || &typeid(*p) == &typeid(anyval_imp_float));
    };
    if (number_or_read(v.ka) && number_or_read(v.kb)) nd.quick = static_cast<std::uint8_t>(quick_add + (v.op - op_add));
}

// A comparison of v[i] with a read or constant, v a read and i a read or a
// constant, takes the element and compares it in one step.
void evl_loop_code::choose_index_compare(lc_node& nd, int ka, int kb) {
    if (nd.op < op_eq || nd.op > op_ge || ka != k_node || kb == k_node) return;
    const lc_node& x = nodes[static_cast<std::size_t>(nd.ka)];
    if (x.op != op_index || operand_kind(x.ka) != k_ref || operand_kind(x.kb) == k_node) return;
    nd.index_compare = true;
    nd.fn = index_compare_code(nd.op, kb);
}

void evl_loop_code::choose_code() {
    for (lc_node& nd : nodes) {
        if (nd.op == op_for) find_counting(nd);
        const int ka = operand_kind(nd.ka), kb = operand_kind(nd.kb);
        if (ka == k_ref) nd.ra = nodes[static_cast<std::size_t>(nd.ka)].reg;
        if (kb == k_ref) nd.rb = nodes[static_cast<std::size_t>(nd.kb)].reg;
        switch (nd.op) {
            case op_add:
            case op_sub:
            case op_mul:
            case op_div:
            case op_eq:
            case op_ne:
            case op_lt:
            case op_le:
            case op_gt:
            case op_ge:
            case op_index: nd.fn = operator_code(nd.op, ka, kb); break;
            case op_for: nd.fn = loop_of; break;
            case op_assign: choose_store(nd); break;
            case op_seq: nd.fn = nd.count == 2 ? seq2_of : seq_of; break;
            case op_call: nd.fn = call_of; break;
            case op_arg: nd.fn = arg_of; break;
            case op_if: nd.fn = if_of; break;
            case op_assign_at:
                nd.fn = element_store_of;
                nd.element_direct = ka != k_node && kb != k_node;
                if (nd.element_direct) nd.quick = quick_element;
                break;
            default: nd.fn = generic_eval; break;
        }
        choose_index_compare(nd, ka, kb);
    }
    for (lc_node& nd : nodes)
        if (nd.op == op_for) find_stores_body(nd);
}
