// Compiling and binding a text as the evaluation benchmarks run it: "@" calls
// to the given functions, the others to the two general tables.
#pragma once

#include <string>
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
