/*
 * Turns expression text into a tree of parse nodes and, when a target is given, hands that tree to
 * the builder. One context holds the state of a parse: nodes sit in a pool and are passed around
 * by index, with -1 for failure, while variables live in a symbol table cut back as scopes close.
 * Tokens that carry a value become nodes as they are read, and the node makers combine them into
 * larger ones. Reset starts each parse and ends each successful compile, so nothing may hold an
 * index across it. The last function words a recorded error for people.
 */
#include "lang/evl_compile.h"

#include <cstdint>

#include "core/anyval.h"
#include "core/charset.h"
#include "core/numtext.h"
#include "lang/evl_lexer.h"
#include "lang/evl_format.h"

evl_compile_context::evl_compile_context() = default;

// Goes through reset so that the pool is emptied newest first here too.
evl_compile_context::~evl_compile_context() { reset(); }

// Leaves the error fields alone: parse calls this after a failure, and the caller still has to
// read what went wrong. Clearing them is the job of clear_error.
void evl_compile_context::reset() {
    root.reset();
    root_index = -1;
    // Newest first: a parent goes before the children it was made from, so the
    // pool's own references never hold up a cascade.
    while (!node_pool.empty()) node_pool.pop_back();
    symbols.clear();
    scope_stack.clear();
    closed_scopes_.clear();
    current_scope = nullptr;
    innermost_loop = -1;
    parser_pending_code = -1;
    previous_token_line = 1;
    previous_token_offset = 0;
    reset_scanner();
}

void evl_compile_context::clear_error() {
    error_code = 0;
    error_line = 0;
    // -1 means that no place is known; evl_compile_error_reason then speaks of the end of the
    // text.
    error_offset = -1;
    error_text.clear();
}

void evl_compile_context::record_error(int code, bool at_previous_token, const std::string* text) {
    // The first error stands, except that a plain syntax error gives way to a more exact one.
    // After EVL_ERR_SYNTAX, EVL_ERR_IF replaces it, but a following EVL_ERR_FOR changes nothing.
    if (error_code != 0 && !(error_code == EVL_ERR_SYNTAX && code != EVL_ERR_SYNTAX)) return;
    error_code = code;
    if (text)
        error_text = *text;
    else
        error_text.clear();
    if (at_previous_token) {
        error_line = previous_token_line;
        error_offset = previous_token_offset;
    } else {
        error_line = line;
        error_offset = token_start ? static_cast<int>(token_start - text_start) : -1;
    }
}

int evl_compile_context::parse(const char* text, int length) {
    reset();
    clear_error();
    set_text(text, length);
    // Added before the scope opens, with no scope of its own: the scope's starting count then
    // includes ARGS, so closing it leaves ARGS in place, and a declaration of the same name does
    // not count as a repeat.
    add_symbol("ARGS", 1, nullptr);
    open_scope();
    int r = run_parser();
    if (r != 0 && error_code == 0) record_error(EVL_ERR_SYNTAX);
    // The parser's result is not enough: read_token reports a scan error as the end of the text,
    // so the parser may finish normally on a text cut short. The recorded error still makes the
    // parse fail.
    if (r == 0 && error_code == 0 && root_index >= 0) {
        root = node_pool[static_cast<std::size_t>(root_index)];
        close_scope();
        return 0;
    }
    reset();
    return -1;
}

// Takes over the reference that fresh was created with, so the caller must not release it. The
// pool's reference keeps the node alive even when no parent takes it up.
int evl_compile_context::add_node(evl_node* fresh) {
    node_pool.push_back(evl_node_ptr::adopt(fresh));
    return static_cast<int>(node_pool.size()) - 1;
}

// What value receives depends on the token: a pool index for names and literals, the offset in the
// text for all others. A scan error is recorded and returned as TOK_END, with the offset in value.
int evl_compile_context::read_token(int* value) {
    // Saved before next_token moves on, so that record_error can point at the token before the
    // current one.
    previous_token_line = line;
    previous_token_offset = static_cast<int>(token_start - text_start);
    int code = next_token();
    const int offset = static_cast<int>(token_start - text_start);
    *value = offset;
    if (code < 0) {
        record_error(code == EVL_SCAN_NUMBER_ERROR ? EVL_ERR_NUMBER : EVL_ERR_STRING);
        return TOK_END;
    }
    if (code != TOK_IDENT && code != TOK_INT && code != TOK_REAL && code != TOK_STRING) return code;

    const char* p = reinterpret_cast<const char*>(token_start);
    const std::size_t n = static_cast<std::size_t>(token_end - token_start);
    anyval v;
    if (code == TOK_IDENT) {
        v = anyval_make_string(std::string(p, n));
    } else if (code == TOK_INT) {
        // The token is not terminated in the text; convert a terminated copy.
        std::string copy(p, n);
        std::int32_t i = 0;
        parse_int_strict(copy.c_str(), i);
        v = anyval_make_int(i);
    } else if (code == TOK_REAL) {
        std::string copy(p, n);
        double d = 0.0;
        parse_double_strict(copy.c_str(), d);
        v = anyval_make_float(d);
    } else {
        std::string s;
        // Leaves out the two quotes: for 'ab' n is 4, and the 2 bytes after the opening quote are
        // unescaped.
        unescape_literal(p + 1, static_cast<int>(n) - 2, s);
        v = anyval_make_string(std::move(s));
    }
    auto* node = rc_new<evl_node_const>(std::move(v));
    node->first_offset = offset;
    // The end is one past the last byte, so a name of 3 bytes at offset 5 spans 5 to 8.
    node->end_offset = static_cast<int>(token_end - text_start);
    *value = add_node(node);
    return code;
}

// Stretches a node over a token known just by its offset, finding the token's length again from
// the text. A missing node or an offset outside the text changes nothing.
void evl_compile_context::widen_token(int node_index, int token_offset) noexcept {
    evl_node* n = node(node_index);
    if (!n || token_offset < 0 || token_offset >= static_cast<int>(text_end - text_start)) return;
    // Keywords, operators, brackets and ";" are all the token's length can be.
    const unsigned char* p = text_start + token_offset;
    const unsigned char* q = p + 1;
    if (evl_is_letter(*p)) {
        while (q < text_end && evl_is_ident_char(*q)) ++q;
    } else if (q < text_end && (*q == '=' || ((*p == '<' || *p == '>') && *q == *p)) &&
               (*p == '<' || *p == '>' || *p == '=' || *p == '!')) {
        // Two-character operators: "<=", "==", "!=" and "<<" give a length of 2, while "=" before
        // a digit stays at 1.
        ++q;
    }
    n->widen(token_offset, static_cast<int>(q - text_start));
}

// Operands whose index names no node are skipped, not held as gaps: with b missing, c becomes the
// second operand. Parent and pool each hold a reference to an operand.
int evl_compile_context::new_op(int op, int a, int b, int c) {
    auto* n = rc_new<evl_node_op>(op);
    for (int operand : {a, b, c})
        if (evl_node* o = node(operand)) n->add_operand(evl_node_ptr::share(o));
    return add_node(n);
}

int evl_compile_context::new_list() { return add_node(rc_new<evl_node_list>()); }

bool evl_compile_context::list_add(int list, int item) {
    // An empty statement counts as success but adds no element, so lists hold real nodes alone.
    if (item == EVL_NO_STATEMENT) return true;
    auto* l = static_cast<evl_node_list*>(node(list));
    evl_node* e = node(item);
    if (!l || !e) return false;
    l->widen_over(e);
    l->elements.push_back(evl_node_ptr::share(e));
    return true;
}

// The string belongs to the constant node and is borrowed; it must not be used after the node is
// released.
const std::string* evl_compile_context::name_of(int name) const noexcept {
    evl_node* n = node(name);
    if (!n || n->kind != EVL_NODE_CONST) return nullptr;
    auto* c = static_cast<evl_node_const*>(n);
    return c->value ? c->value->get_string() : nullptr;
}

int evl_compile_context::new_call(int user_call, int name, int args) {
    const std::string* s = name_of(name);
    if (!s) return -1;
    auto* call = rc_new<evl_node_fncall>();
    call->user_call = static_cast<unsigned char>(user_call);
    call->name = *s;
    call->widen_over(node(name));
    // A missing argument list means a call without arguments. Otherwise the call takes the list's
    // elements, not the list node itself.
    if (auto* l = static_cast<evl_node_list*>(node(args))) {
        call->widen_over(l);
        call->arguments = l->elements;
    }
    return add_node(call);
}

// Relies on open_loop having run before the loop's body is parsed; innermost_loop is what tells a
// jump inside a loop from a stray one.
int evl_compile_context::new_jump(int op, int token_offset) {
    if (innermost_loop < 0) {
        record_error(EVL_ERR_NO_LOOP, true);
        return -1;
    }
    int n = new_op(op);
    widen_token(n, token_offset);
    return n;
}

int evl_compile_context::open_loop(int op, int a, int b, int c) {
    auto* loop = rc_new<evl_node_loop>(op);
    for (int operand : {a, b, c})
        if (evl_node* o = node(operand)) loop->add_operand(evl_node_ptr::share(o));
    // The loops being parsed form a chain through enclosing_loop. With loop 5 open, a new loop 9
    // stores 5, and close_loop makes 5 the innermost again.
    loop->enclosing_loop = innermost_loop;
    innermost_loop = add_node(loop);
    return innermost_loop;
}

int evl_compile_context::close_loop(int loop, int body) {
    auto* l = static_cast<evl_node_loop*>(node(loop));
    if (!l) return -1;
    // Restored before the body is checked, so a missing body does not leave this loop open for
    // later jumps.
    innermost_loop = l->enclosing_loop;
    evl_node* b = node(body);
    if (!b) return -1;
    // The body comes after the operands given to open_loop, so its position depends on how many of
    // those were present.
    l->add_operand(evl_node_ptr::share(b));
    return loop;
}

// The returned pointer is borrowed from the symbol table. Variable references take a share of
// their own, which keeps the variable alive once its scope has closed.
evl_local_var* evl_compile_context::add_symbol(const std::string& name, int predeclared, evl_var_context* scope) {
    auto var = rc_make<evl_local_var>(scope, name, predeclared);
    evl_local_var* v = var.get();
    symbols.add(std::move(var));
    return v;
}

int evl_compile_context::declare_variable(int name) {
    const std::string* s = name_of(name);
    if (!s) return -1;
    evl_local_var* newest = symbols.find(*s);
    // Only a variable of the same scope is a repeat; an inner scope may declare a name again and
    // hide the outer one.
    if (newest && newest->scope == current_scope) {
        record_error(EVL_ERR_REDECLARED, false, s);
        return -1;
    }
    evl_local_var* v = add_symbol(*s, 0, current_scope);
    auto* ref = rc_new<evl_node_varref>();
    ref->variable = rc_ptr<evl_local_var>::share(v);
    ref->declaration = 1;
    ref->widen_over(node(name));
    return add_node(ref);
}

int evl_compile_context::use_variable(int name, int index) {
    const std::string* s = name_of(name);
    if (!s) return -1;
    evl_local_var* v = symbols.find(*s);
    if (!v) {
        record_error(EVL_ERR_UNDECLARED, true, s);
        return -1;
    }
    auto* ref = rc_new<evl_node_varref>();
    ref->variable = rc_ptr<evl_local_var>::share(v);
    ref->widen_over(node(name));
    // Without an index node this is a plain use of the variable, and ref->index stays unset.
    if (evl_node* i = node(index)) {
        ref->index = evl_node_ptr::share(i);
        ref->widen_over(i);
    }
    return add_node(ref);
}

void evl_compile_context::open_scope() {
    // The count at opening is the mark to cut back to: opened at 1 with two variables declared,
    // the table holds 3, and close_scope removes the newest two.
    auto scope = rc_make<evl_var_context>(symbols.count());
    current_scope = scope.get();
    scope_stack.push_back(std::move(scope));
}

void evl_compile_context::close_scope() {
    if (scope_stack.empty()) return;
    while (symbols.count() > current_scope->symbol_count) symbols.remove_newest();
    // Kept until reset rather than freed, since variables were made with a pointer to their scope
    // and parse nodes may still share those variables.
    closed_scopes_.push_back(std::move(scope_stack.back()));
    scope_stack.pop_back();
    current_scope = scope_stack.empty() ? nullptr : scope_stack.back().get();
}

evl_compiler::evl_compiler() : context_(std::make_unique<evl_compile_context>()) {}

evl_compiler::~evl_compiler() = default;

void evl_compiler::reset() { context_->reset(); }

// With a null target the text is only checked for syntax. After a failed parse the context holds
// the error; after a failed build error_code is still 0, which is reported as an expression that
// cannot be built.
int evl_compiler::compile(const char* text, int length, evl_user_function* target) {
    if (context_->parse(text, length) != 0) return -1;
    // A failed build keeps the parse nodes until the next compile or reset.
    if (target && !evl_build_expression_tree(context_->root.get(), target)) return -1;
    context_->reset();
    return 0;
}

// The text must be the one that was compiled, as the error's offset is applied to it. Errors that
// name a variable or a stray jump return at once, without a place.
std::string evl_compile_error_reason(const evl_compile_context& context, std::string_view text) {
    std::string why;
    switch (context.error_code) {
    case EVL_ERR_NONE: return "the expression cannot be built";
    case EVL_ERR_NUMBER: why = "a malformed number"; break;
    case EVL_ERR_STRING: why = "a text without its closing quote"; break;
    case EVL_ERR_STATEMENT: why = "a statement ends early (is a \";\" missing?)"; break;
    case EVL_ERR_RETURN: why = "syntax error after return"; break;
    case EVL_ERR_IF: why = "syntax error in an if"; break;
    case EVL_ERR_LOOP: why = "syntax error in a loop"; break;
    case EVL_ERR_FOR_TO: why = "a for without its \"to\""; break;
    case EVL_ERR_FOR: why = "syntax error in a for"; break;
    case EVL_ERR_REDECLARED: return "the variable " + context.error_text + " is declared twice";
    case EVL_ERR_UNDECLARED: return "the variable " + context.error_text + " is used without var";
    case EVL_ERR_NO_LOOP: return "break or continue outside a loop";
    default: why = "syntax error"; break;
    }
    const std::size_t at = context.error_offset < 0 ? text.size() : static_cast<std::size_t>(context.error_offset);
    if (context.error_code == EVL_ERR_STRING && at < text.size()) {
        // The quote may be there: a control character written as it stands ends a text.
        for (std::size_t i = at + 1; i < text.size() && text[i] != text[at]; ++i) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // search.
            if (text[i] == '\\') {
                ++i;
            } else if (static_cast<unsigned char>(text[i]) < 0x20) {
                why = "a text that holds a tab, a line break or another control character as it stands (write \\t or \\n)";
                break;
            }
        }
    }
    if (at >= text.size()) {
        // The commonest cause at the end: a parenthesis left open.
        int open = 0;
        char quote = 0;
        // Parentheses inside quotes do not count: f(a, ")" leaves open at 1, and the message says
        // that a ")" is missing.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (quote) {
                if (c == '\\') ++i;
                else if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '(') {
                ++open;
            } else if (c == ')') {
                --open;
            }
        }
        return why + (open > 0 ? " at the end: a \")\" is missing" : " at the end");
    }
    constexpr std::size_t shown = 24;
    std::string_view rest = text.substr(at);
    why += " at \"";
    const std::size_t kept = utf8_cut_length(rest, shown);
    why.append(rest.substr(0, kept));
    // The dots appear only when part of the rest was left out.
    if (kept < rest.size()) why += "...";
    why += '"';
    return why;
}
