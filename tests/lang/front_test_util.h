// Helpers of the front-end tests: token lists and a compact text form of parse trees.
#pragma once

#include <string>
#include <vector>

#include "core/numtext.h"
#include "lang/evl_compile.h"
#include "lang/evl_lexer.h"
#include "lang/evl_nodes.h"
#include "lang/evl_scopes.h"

// Token codes of a text up to its end or its first scanner error (included).
inline std::vector<int> scan_all(const std::string& text) {
    evl_compile_context ctx;
    ctx.set_text(text.data(), static_cast<int>(text.size()));
    std::vector<int> codes;
    for (;;) {
        int c = ctx.next_token();
        codes.push_back(c);
        if (c <= 0) break;
    }
    return codes;
}

inline const char* op_symbol(int op) {
    static const char* const names[] = {"u+", "u-", "~",  "not", "<<", ">>", "&",  "|",  "^",     "*",
                                        "/",  "%",  "+",  "-",   "and", "or", "==", "!=", ">",     ">=",
                                        "<",  "<=", "[]", "=",   "if",  "while", "for", "return", "break", "continue"};
    return op >= 0 && op < 30 ? names[op] : "?";
}

// Integers as digits, floats with an "f", strings in quotes; x! is a declaration,
// x[i] an indexed variable, @f(...) a user call, (op ...) an operator or loop.
inline std::string dump(const evl_node* n) {
    if (!n) return "null";
    std::string s;
    switch (n->kind) {
    case EVL_NODE_CONST: {
        const anyval& v = static_cast<const evl_node_const*>(n)->value;
        std::string t;
        v->to_text(t);
        if (v->type_code() == anyval_type_string) return "'" + t + "'";
        return v->type_code() == anyval_type_float ? t + "f" : t;
    }
    case EVL_NODE_OP:
    case EVL_NODE_LOOP: {
        auto* op = static_cast<const evl_node_op*>(n);
        s = std::string("(") + op_symbol(op->op);
        for (int i = 0; i < op->operand_count; ++i) s += " " + dump(op->operands[i].get());
        return s + ")";
    }
    case EVL_NODE_LIST: {
        s = "(list";
        for (auto& e : static_cast<const evl_node_list*>(n)->elements) s += " " + dump(e.get());
        return s + ")";
    }
    case EVL_NODE_VARREF: {
        auto* r = static_cast<const evl_node_varref*>(n);
        s = r->variable->name;
        if (r->declaration) s += "!";
        if (r->index) s += "[" + dump(r->index.get()) + "]";
        return s;
    }
    case EVL_NODE_FNCALL: {
        auto* c = static_cast<const evl_node_fncall*>(n);
        s = (c->user_call ? "@" : "") + c->name + "(";
        for (std::size_t i = 0; i < c->arguments.size(); ++i) s += (i ? ", " : "") + dump(c->arguments[i].get());
        return s + ")";
    }
    default: return "?";
    }
}

inline int parse_text(evl_compile_context& ctx, const std::string& text) {
    return ctx.parse(text.data(), static_cast<int>(text.size()));
}
