// Compiling and binding a text as the evaluation benchmarks run it: "@" calls
// to the given functions, the others to the two general tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/rc.h"
#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"

inline rc_ptr<evl_user_function> compiled(const char* name, const std::string& text) {
    auto f = evl_user_function::make();
    f->name = name;
    f->text = text;
    evl_compiler compiler;
    if (compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()) != 0) f->clear_body();
    return f;
}

inline void bind(evl_user_function* f, const std::vector<rc_ptr<evl_user_function>>& vars) {
    evl_xfn_library* const libraries[] = {&xfn_general_library, &xfn_logic_library};
    for (auto& call : f->dependencies) {
        if (call->user_call) {
            for (auto& v : vars)
                if (v->name == call->name) call->binding = {&evl_user_function_ops, v.get()};
            continue;
        }
        for (evl_xfn_library* lib : libraries)
            if (lib->lookup(call->name.c_str(), static_cast<int>(call->name.size()), call->binding)) break;
    }
}

// Compiles the "@" functions (name, text) and the text, binds them and
// evaluates the text once: true with its result's text in shown, or false
// with the error.
inline bool evaluate_once(const std::string& text, const std::vector<std::pair<const char*, std::string>>& vars,
                          std::string& shown, std::string& error) {
    std::vector<rc_ptr<evl_user_function>> functions;
    for (auto& [name, body] : vars) functions.push_back(compiled(name, body));
    auto value = compiled("VALUE", text);
    for (auto& f : functions) bind(f.get(), functions);
    bind(value.get(), functions);
    evl_call_frame frame;
    frame.error = &error;
    if (!value->call(&frame)) return false;
    frame.result->to_text(shown);
    return true;
}
