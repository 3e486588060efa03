// Compiles and evaluates arbitrary texts with the general libraries bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"
#include "lang/evl_expr.h"
#include "tests/fuzz/step_budget.h"

namespace {
constexpr std::int64_t max_steps = 20000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The language has no iteration limit: the budget ends long loops, so
    // cases stay short (both calls share it).
    fuzz_set_step_budget(max_steps);
    evl_set_element_cap(4096);
    auto f = evl_user_function::make();
    f->name = "VALUE";
    f->text = text;
    evl_compiler c;
    if (c.compile(f->text.data(), (int)f->text.size(), f.get()) != 0) return 0;
    evl_xfn_library* libs[] = {&xfn_general_library, &xfn_logic_library};
    for (auto& call : f->dependencies) {
        if (call->user_call) { call->binding = {&evl_user_function_ops, f.get()}; continue; }
        for (auto* l : libs) if (l->lookup(call->name.c_str(), (int)call->name.size(), call->binding)) break;
    }
    if (evl_calls_itself(f.get())) f->flags |= evl_user_function::refused;
    evl_call_frame frame;
    std::string err;
    frame.error = &err;
    f->call(&frame);
    f->call(&frame);
    f->clear_body();
    frame = evl_call_frame{};
    f.reset();
    // Lists that hold themselves go once nothing else holds them, as at the
    // end of a page: every run ends with nothing left, for the leak check.
    anyval_collect_cycles();
    return 0;
}
