#include "tests/tools/evalcase_lib.h"

#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"

namespace {
// The general libraries in the order the template processor asks them.
evl_xfn_library* const general_libraries[] = {&xfn_general_library, &xfn_logic_library};

rc_ptr<evl_user_function> compiled(const std::string& name, const std::string& text) {
    auto f = evl_user_function::make();
    f->name = name;
    f->text = text;
    evl_compiler compiler;
    if (compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()) != 0) f->clear_body();
    return f;
}

void bind(evl_user_function* f, const std::vector<rc_ptr<evl_user_function>>& vars,
          std::vector<evl_xfn_binding>& made) {
    for (auto& call : f->dependencies) {
        if (call->user_call) {
            for (auto& v : vars) {
                if (v->name == call->name) {
                    call->binding = {&evl_user_function_ops, v.get()};
                    break;
                }
            }
            continue;
        }
        for (evl_xfn_library* lib : general_libraries) {
            if (lib->lookup(call->name.c_str(), static_cast<int>(call->name.size()), call->binding)) {
                made.push_back(call->binding);
                break;
            }
        }
    }
}
}  // namespace

evalcase_result evalcase_run(const std::string& text, const std::vector<std::pair<std::string, std::string>>& vars) {
    std::vector<rc_ptr<evl_user_function>> functions;
    for (auto& [name, body] : vars) functions.push_back(compiled(name, body));
    auto value = compiled("VALUE", text);

    std::vector<evl_xfn_binding> made;
    for (auto& f : functions) bind(f.get(), functions, made);
    bind(value.get(), functions, made);
    for (auto& f : functions)
        if (evl_calls_itself(f.get())) f->flags |= evl_user_function::refused;

    evalcase_result r;
    evl_call_frame frame;
    std::string error;
    frame.error = &error;
    if (value->call(&frame)) {
        r.ok = true;
        if (frame.result) frame.result->to_text(r.text);
    } else {
        r.text = error;
    }
    for (auto& b : made)
        if (b.ops && b.ops->release) b.ops->release(b.ctx);
    return r;
}
