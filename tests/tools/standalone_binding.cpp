#include "tests/tools/standalone_binding.h"

#include "template/htdoc_processor.h"

void bind_like_processor(evl_user_function* f, evl_xfn_library* runtime,
                         const std::vector<rc_ptr<evl_user_function>>& vars, std::vector<evl_xfn_binding>& made) {
    for (auto& call : f->dependencies) {
        const char* name = call->name.c_str();
        const int length = static_cast<int>(call->name.size());
        if (call->user_call) {
            for (auto& v : vars) {
                if (v->name == call->name) {
                    call->binding = {&evl_user_function_ops, v.get()};
                    break;
                }
            }
            continue;
        }
        if (runtime && runtime->lookup(name, length, call->binding)) {
            made.push_back(call->binding);
            continue;
        }
        for (evl_xfn_library* lib : general_libraries) {
            if (lib->lookup(name, length, call->binding)) {
                made.push_back(call->binding);
                break;
            }
        }
    }
}

void release_bindings(std::vector<evl_xfn_binding>& made) {
    for (auto& b : made)
        if (b.ops && b.ops->release) b.ops->release(b.ctx);
    made.clear();
}

bool compute_like_processor(evl_user_function* f, anyval& result, std::string* error) {
    result.reset();
    evl_call_frame frame;
    std::string own;
    frame.error = error ? error : &own;
    if (!f->call(&frame)) return false;
    result = frame.result;
    return true;
}
