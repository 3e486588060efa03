// The front end of the expression language: the compile context (scanner, parser,
// parse nodes, scopes, error record) and the compiler facade.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rc.h"
#include "lang/evl_nodes.h"
#include "lang/evl_scopes.h"

class evl_user_function;

// Compile error codes kept in the error record.
enum evl_compile_error : int {
    EVL_ERR_NONE = 0,
    EVL_ERR_NUMBER = 1,        // malformed number
    EVL_ERR_STRING = 2,        // malformed or unterminated string
    EVL_ERR_SYNTAX = 3,        // syntax error no construct claims, empty text, parser stack full
    EVL_ERR_STATEMENT = 4,     // after a complete statement (as a rule a missing ";")
    EVL_ERR_RETURN = 5,        // after "return"
    EVL_ERR_IF = 6,            // after an if-condition, branches included
    EVL_ERR_LOOP = 7,          // after a while-condition or a for-limit, body included
    EVL_ERR_FOR_TO = 8,        // after a for's start value (as a rule a missing "to")
    EVL_ERR_FOR = 9,           // after "for" before its start value is complete
    EVL_ERR_REDECLARED = 10,   // declared twice in one scope; text: the name
    EVL_ERR_UNDECLARED = 11,   // used without a declaration; text: the name
    EVL_ERR_NO_LOOP = 12,      // "break" or "continue" outside every loop body
};

// Parser stack: room for 200 entries at first, doubled when full, 10000 at most.
enum : int {
    EVL_PARSER_INITIAL_DEPTH = 200,
    EVL_PARSER_MAX_DEPTH = 10000,
};

// Semantic value of a lone ";": nothing to add to a statement list.
enum : int { EVL_NO_STATEMENT = -2 };

class evl_compile_context {
public:
    evl_compile_context();
    ~evl_compile_context();
    evl_compile_context(const evl_compile_context&) = delete;
    evl_compile_context& operator=(const evl_compile_context&) = delete;

    // Scanner. The text must stay unchanged while it is scanned or parsed.
    void set_text(const char* text, int length);
    void reset_scanner();
    // The next token's code, or an evl_scan_error; sets token_start and token_end.
    int next_token();

    // Parses the text into root (0), or answers -1 with the reason in the error
    // record and the context reset.
    int parse(const char* text, int length);
    // Drops the root, the node pool, every symbol and scope; resets the scanner.
    // The error record stays.
    void reset();
    void clear_error();
    // Keeps the first error, except that another code replaces a syntax error (3).
    void record_error(int code, bool at_previous_token = false, const std::string* text = nullptr);

    // Used by the parser.
    int run_parser();
    int read_token(int* value);
    int add_node(evl_node* fresh);
    evl_node* node(int index) const noexcept {
        return index >= 0 && index < static_cast<int>(node_pool.size()) ? node_pool[static_cast<std::size_t>(index)].get()
                                                                          : nullptr;
    }
    // Widens a node over the token that starts at the given offset.
    void widen_token(int node_index, int token_offset) noexcept;
    int new_op(int op, int a = -1, int b = -1, int c = -1);
    int new_list();
    bool list_add(int list, int item);
    int new_call(int user_call, int name, int args);
    int new_jump(int op, int token_offset);
    int open_loop(int op, int a, int b, int c);
    int close_loop(int loop, int body);
    evl_local_var* add_symbol(const std::string& name, int predeclared, evl_var_context* scope);
    int declare_variable(int name);
    int use_variable(int name, int index = -1);
    void open_scope();
    void close_scope();

    // Scanner fields.
    const unsigned char* text_start = nullptr;
    const unsigned char* cursor = nullptr;
    const unsigned char* text_end = nullptr;
    const unsigned char* token_start = nullptr;
    const unsigned char* token_end = nullptr;
    int line = 1;

    // The parse tree of the last successful parse.
    evl_node_ptr root;
    int root_index = -1;

    // The error record.
    int error_code = 0;
    int error_line = 0;
    int error_offset = -1;
    std::string error_text;

    int previous_token_line = 1;
    int previous_token_offset = 0;

    evl_symbol_table symbols;
    // Every parse node of the parse, in order of making; parser values index it.
    std::vector<evl_node_ptr> node_pool;
    // Open scopes, innermost last.
    std::vector<rc_ptr<evl_var_context>> scope_stack;
    evl_var_context* current_scope = nullptr;
    int innermost_loop = -1;

    // The token that caused a syntax error, read again once the parser has
    // shifted the error token; -1 none.
    int parser_pending_code = -1;
    int parser_pending_value = 0;

private:
    const std::string* name_of(int name) const noexcept;
    // Closed scopes of this parse, so that evl_local_var::scope stays valid.
    std::vector<rc_ptr<evl_var_context>> closed_scopes_;
};

// Builds target's expression tree from a successful parse tree; false when it
// cannot. The tree builder provides it.
bool evl_build_expression_tree(evl_node* root, evl_user_function* target);

// Why the last parse of the context failed, for a message: what the error
// record names and where in text it stands ("at ..." or "at the end").
std::string evl_compile_error_reason(const evl_compile_context& context, std::string_view text);

// Compiles expression texts; one caller on one thread.
class evl_compiler {
public:
    evl_compiler();
    ~evl_compiler();
    evl_compiler(const evl_compiler&) = delete;
    evl_compiler& operator=(const evl_compiler&) = delete;

    // 0 success, -1 failure. With a target its body is built from the text;
    // without one the text is only checked.
    int compile(const char* text, int length, evl_user_function* target);
    void reset();

    // The context, for its parse tree and error record.
    evl_compile_context& context() noexcept { return *context_; }
    const evl_compile_context& context() const noexcept { return *context_; }

private:
    std::unique_ptr<evl_compile_context> context_;
};
