/*
 * Evaluates one expression against a set of named texts by turning each of them into a function.
 * The steps depend on their order: all texts are compiled, then their calls are bound, then
 * variables that call themselves are marked refused, and only then is the expression computed. A
 * small owner object answers the runtime library's questions about the page during the evaluation.
 */
#include "tests/tools/evalcase_lib.h"

#include <ctime>

#include "lang/evl_compile.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "runtime/knv_evl_library.h"
#include "tests/tools/standalone_binding.h"

namespace {
// Never returns null: a text that does not compile gives a function with an empty body, so the
// failure shows up only when it is evaluated.
rc_ptr<evl_user_function> compiled(const std::string& name, const std::string& text) {
    auto f = evl_user_function::make();
    f->name = name;
    f->text = text;
    evl_compiler compiler;
    if (compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()) != 0) f->clear_body();
    return f;
}

// A page without a project, outside every loop, written now; READLIST names
// are relative to the working folder.
class evalcase_owner final : public knv_evl_owner {
public:
    explicit evalcase_owner(const std::vector<rc_ptr<evl_user_function>>& v) : vars(v) {
        runtime.set_owner(this);
        // Read once, so run_time() gives the same answer throughout an evaluation.
        now = static_cast<std::int32_t>(std::time(nullptr));
    }
    // Releases the bindings while runtime, a member, still exists.
    ~evalcase_owner() { release_bindings(made); }
    bool has_context() override { return true; }
    std::int32_t run_time() override { return now; }
    knv_evl_data_source* data_source() override { return nullptr; }
    const char* template_folder() override { return ""; }
    int loop_count(unsigned) override { return 0; }
    bool loop_index(unsigned, int, std::int32_t&) override { return false; }
    std::int32_t change_counter(unsigned) override { return 0; }
    void put_message(const char*) override {}
    void bind_function(evl_user_function* f) override { bind_like_processor(f, &runtime, vars, made); }
    bool compute_expression(evl_user_function* f, anyval& result, std::string* error) override {
        return compute_like_processor(f, result, error);
    }

    knv_evl_library runtime;
    // Only a reference: the vector must outlive this owner.
    const std::vector<rc_ptr<evl_user_function>>& vars;
    std::vector<evl_xfn_binding> made;
    std::int32_t now = 0;
};
}  // namespace

evalcase_result evalcase_run(const std::string& text, const std::vector<std::pair<std::string, std::string>>& vars) {
    std::vector<rc_ptr<evl_user_function>> functions;
    for (auto& [name, body] : vars) functions.push_back(compiled(name, body));
    auto value = compiled("VALUE", text);

    // Declared after functions and value, so it is destroyed first and releases its bindings while
    // the functions are still there.
    evalcase_owner owner(functions);
    for (auto& f : functions) owner.bind_function(f.get());
    owner.bind_function(value.get());
    for (auto& f : functions)
        if (evl_calls_itself(f.get())) f->flags |= evl_user_function::refused;

    evalcase_result r;
    anyval result;
    std::string error;
    if (owner.compute_expression(value.get(), result, &error)) {
        r.ok = true;
        // A null result still counts as success and leaves the text empty.
        if (result) result->to_text(r.text);
    } else {
        r.text = error;
    }
    return r;
}
