// Function binding: how a call node meets a library or a user function.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "core/anyval.h"
#include "lang/evl_expr.h"

// The argument and result record of one call.
struct evl_call_frame {
    // The evaluated arguments as a vector in text order (empty for none), or
    // null when the processor evaluates a user function directly. A user
    // function takes the vector over into its "ARGS" cell.
    anyval args;
    // Set by the callee on success.
    anyval result;
    // Set by the callee on success: how long the result may be reused.
    std::int32_t stamp = 0;
    // Receives the error text on failure; handlers write only when it is not null.
    std::string* error = nullptr;
    // A plain int or float of the caller's that nobody else can tell from a new
    // one (its last result), or null. A handler that gives a new number of the
    // same kind may write it in there and give that object as its result.
    anyval spare;
    // How many references to the first argument the caller accounts for (the
    // argument vector's own among them) whose holders never show that value
    // again once the call's result is stored in its place; 0 for none. When
    // they are all its references, nobody can tell the value from a new one,
    // and a handler that would give a changed copy of it (INSERT, REMOVE) may
    // change it in place and give it back instead.
    std::int32_t first_arg_holders = 0;

    // A new number for the result: the spare written again when it is of the kind.
    anyval new_int(std::int32_t v) {
        anyval_imp* s = spare.get();
        if (!s || &typeid(*s) != &typeid(anyval_imp_int)) return anyval_make_int(v);
        static_cast<anyval_imp_int*>(s)->value = v;
        return std::move(spare);
    }
    anyval new_float(double v) {
        anyval_imp* s = spare.get();
        if (!s || &typeid(*s) != &typeid(anyval_imp_float)) return anyval_make_float(v);
        static_cast<anyval_imp_float*>(s)->value = v;
        return std::move(spare);
    }
};

// The three hooks of a binding; each gets the binding's context first.
struct evl_xfn_ops {
    void (*release)(void* ctx);
    bool (*is_valid)(void* ctx, std::int32_t stamp);
    bool (*call)(void* ctx, evl_call_frame* frame);
};

// What a lookup gives and a call node keeps; null ops = not bound.
struct evl_xfn_binding {
    const evl_xfn_ops* ops = nullptr;
    void* ctx = nullptr;
};

// One row of a function table.
struct evl_xfn_row {
    const char* name;
    evl_xfn_ops ops;
};

// The hooks every row of a general table uses besides its handler.
void evl_xfn_no_release(void* ctx);
bool evl_xfn_always_valid(void* ctx, std::int32_t stamp);

// A library that binds names. Nobody destroys one through this interface.
class evl_xfn_library {
public:
    // True and the binding filled when the library knows the name (compared
    // exactly, as a NUL-terminated text); false and a null binding otherwise.
    virtual bool lookup(const char* name, std::int32_t length, evl_xfn_binding& out) = 0;

protected:
    constexpr evl_xfn_library() = default;
    ~evl_xfn_library() = default;
};

// A library over a table of rows; the first of two equal names wins. Can be
// constant-initialised, so tables exist before any code runs.
class evl_xfn_library_imp final : public evl_xfn_library {
public:
    constexpr evl_xfn_library_imp(const evl_xfn_row* first, std::int32_t count) : row_count(count), rows(first) {}
    bool lookup(const char* name, std::int32_t length, evl_xfn_binding& out) override;

    std::int32_t row_count;
    const evl_xfn_row* rows;
};
