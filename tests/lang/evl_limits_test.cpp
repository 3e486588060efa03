// What keeps a text from taking the process down: growth past the caps and
// memory that runs out fail the evaluation with "#MEMORY#", and lists that
// hold themselves are freed once nothing else holds them; both runners alike.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/anyval.h"
#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "lang/xfn_util.h"
#include "tests/lang/evl_both_ways.h"
#include "tests/tools/standalone_binding.h"

namespace {

// OOM(b): the allocation that fails, when armed and b reads as a number other than 0.
bool g_oom_armed = false;
bool oom_handler(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    std::int32_t b = 0;
    if (g_oom_armed && args[0] && args[0]->get_int(b) && b != 0) throw std::bad_alloc();
    anyval_set_int(frame->result, 0);
    frame->stamp = 0;
    return true;
}
const evl_xfn_row oom_rows[] = {{"OOM", {evl_xfn_no_release, evl_xfn_always_valid, oom_handler}}};
evl_xfn_library_imp oom_library(oom_rows, 1);

struct bound_text {
    rc_ptr<evl_user_function> f;
    std::vector<evl_xfn_binding> made;
    explicit bound_text(const std::string& text) : f(evl_user_function::make()) {
        f->name = "VALUE";
        f->text = text;
        evl_compiler compiler;
        EXPECT_EQ(compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0) << text;
        bind_like_processor(f.get(), &oom_library, {}, made);
    }
    ~bound_text() { release_bindings(made); }
    // The value's text, or the error text.
    std::string run() {
        evl_call_frame frame;
        std::string error;
        frame.error = &error;
        if (!f->call(&frame)) return error;
        std::string t;
        frame.result->to_text(t);
        return t;
    }
};

struct caps {
    caps(std::size_t elements, std::size_t bytes) : e(evl_element_cap()), s(evl_string_cap()) {
        evl_set_element_cap(elements);
        evl_set_string_cap(bytes);
    }
    ~caps() {
        evl_set_element_cap(e);
        evl_set_string_cap(s);
    }
    std::size_t e, s;
};

class EvlLimits : public evl_both_ways {};
EVL_BOTH_WAYS(EvlLimits);

TEST_P(EvlLimits, GrowthPastTheCapsFailsWithMemory) {
    caps small(1000, 1000);
    struct row {
        const char* text;
        const char* shown;
    };
    const row rows[] = {
        {"var s = 'x'; var i; for i = 0 to 40 do s = s + s; SIZE(s);", "#MEMORY#"},
        {"var s = 'x'; var i; for i = 0 to 8 do s = s + s; SIZE(s);", "512"},
        {"var s = 'x'; var i; for i = 0 to 2000 do s = s + 1; SIZE(s);", "#MEMORY#"},
        {"var s = 'x'; var i; for i = 0 to 2000 do s = 1 + s; SIZE(s);", "#MEMORY#"},
        {"var s = 'ab'; var i; for i = 0 to 40 do s = INSERT(s, s); SIZE(s);", "#MEMORY#"},
        {"var v = LIST(1); var i; for i = 0 to 40 do v = INSERT(v, v); SIZE(v);", "#MEMORY#"},
        {"var v = LIST(1); var i; for i = 0 to 8 do v = INSERT(v, v); SIZE(v);", "512"},
        // Many arguments naming one list are looked through, not copied.
        {"var v = LIST(0, 1, 2); RANGE(1.5, v, v) + FIND(2, 7, v, v) * 10;", "35"},
    };
    for (const row& r : rows) {
        bound_text t(r.text);
        EXPECT_EQ(t.run(), r.shown) << r.text;
    }
    // A text that failed runs again, and fails again, the same way.
    bound_text t("var s = 'x'; var i; for i = 0 to 40 do s = s + s; SIZE(s);");
    EXPECT_EQ(t.run(), "#MEMORY#");
    EXPECT_EQ(t.run(), "#MEMORY#");
}

// A run's budget holds what its strings and lists hold together: growth past
// it fails with "#MEMORY#", one string may grow as far as the budget allows,
// and what a text held goes back when it goes.
TEST_P(EvlLimits, TheRunsBudgetHoldsItsStringsAndListsTogether) {
    struct row {
        std::size_t mib;
        const char* text;
        const char* shown;
    };
    const row rows[] = {
        {64, "var s = 'x'; var i; for i = 0 to 40 do s = s + s; SIZE(s);", "#MEMORY#"},
        {64, "var s = 'x'; var i; for i = 0 to 24 do s = s + s; SIZE(s);", "33554432"},
        {64, "var s = 'x'; var i; for i = 0 to 19 do s = s + s; var l = LIST(); for i = 0 to 199 do l[i] = s + i; SIZE(l);",
         "#MEMORY#"},
        {64, "var s = 'x'; var i; for i = 0 to 19 do s = s + s; var l = LIST(); for i = 0 to 9 do l[i] = s + i; SIZE(l);",
         "10"},
        {64, "var v = LIST(); v[16000000] = 1; SIZE(v);", "#MEMORY#"},
        {8, "var v = LIST(); var i; for i = 0 to 999999 do v[i] = i + 0.5; SIZE(v);", "#MEMORY#"},
        {8, "var v = LIST(); var i; for i = 0 to 9999 do v[i] = i + 0.5; SIZE(v);", "10000"},
        // Lists that hold themselves, made and dropped in one long loop, are
        // collected as it runs: together they would hold some 16 MiB.
        {4, "var k; for k = 0 to 199999 do (var x = LIST(k); x[0] = x;); 1;", "1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        anyval_collect_cycles();
        const std::int64_t before = t_held_bytes;
        {
            held_bytes_budget budget(r.mib << 20);
            bound_text t(r.text);
            EXPECT_EQ(t.run(), r.shown);
        }
        anyval_collect_cycles();
        EXPECT_LT(t_held_bytes - before, std::int64_t{1} << 20);
    }
}

TEST_P(EvlLimits, AnAllocationThatFailsFailsTheEvaluationOnly) {
    const char* const texts[] = {
        "var s = 0; var i; for i = 0 to 10 do s = s + OOM(i == 5); s;",
        "var s = 0; var i; for i = 0 to 10 do (if i == 3 then continue; s = s + OOM(i == 5);); s;",
        "var s = 0; var i; for i = 0 to 10 do (var j; for j = 0 to 3 do s = s + OOM(j == 2 and i == 7);); s;",
        "OOM(1);",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        bound_text t(text);
        g_oom_armed = true;
        EXPECT_EQ(t.run(), "#MEMORY#");
        // The same text, with memory again, runs whole; nothing is left pending.
        g_oom_armed = false;
        EXPECT_EQ(t.run(), "0");
        EXPECT_EQ(bound_text("var i; for i = 0 to 3 do i; 7;").run(), "7");
    }
}

TEST_P(EvlLimits, ListsThatHoldThemselvesGoWithTheirFunction) {
    anyval_collect_cycles();
    {
        bound_text t("var x = LIST(1, 2); x[0] = x; var y = x[0]; y = y[0]; y[1];");
        EXPECT_EQ(t.run(), "2");  // stored shared, not copied
        EXPECT_EQ(t.run(), "2");
    }
    EXPECT_EQ(anyval_collect_cycles(), 1u);
    {
        bound_text t("var i; var x; for i = 0 to 9999 do (x = LIST(0); x[0] = x;); SIZE(x);");
        EXPECT_EQ(t.run(), "1");
        // Due after many notes: collected as the evaluation ends, but for
        // the one the variable still holds, which stays noted.
        EXPECT_EQ(anyval_noted_count(), 1u);
    }
    EXPECT_EQ(anyval_collect_cycles(), 1u);
    EXPECT_EQ(anyval_noted_count(), 0u);
}

// Runs body on a thread with a stack of that size.
void on_stack_of(std::size_t size, const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t t;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

std::string repeated(const char* piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(piece);
    return s;
}

// The value of f0 of a chain of functions f0, f1, ... each of whose texts
// nests the call of the next (the last: 1) as text gives it; or the error text.
std::string run_chain(const std::function<std::string(const std::string& next)>& text, int n) {
    std::vector<rc_ptr<evl_user_function>> fns;
    for (int i = 0; i < n; ++i) {
        auto f = evl_user_function::make();
        f->name = "f" + std::to_string(i);
        std::string next = "1";
        if (i + 1 < n) next.assign("@f").append(std::to_string(i + 1)).append("()");
        f->text = text(next);
        evl_compiler compiler;
        EXPECT_EQ(compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0) << f->name;
        fns.push_back(f);
    }
    std::vector<evl_xfn_binding> made;
    for (auto& f : fns) bind_like_processor(f.get(), nullptr, fns, made);
    anyval result;
    std::string shown;
    if (compute_like_processor(fns[0].get(), result, &shown)) result->to_text(shown);
    release_bindings(made);
    return shown;
}

// Short, a chain gives its value; long, it meets the end of the stack, and
// every shape of nesting fails with the recursion error of the function that
// was running there.
TEST_P(EvlLimits, NestingPastTheStackFailsWithTheRecursionError) {
    struct shape {
        const char* name;
        std::function<std::string(const std::string& next)> text;
        const char* short_value;  // of a chain of two
    };
    const shape shapes[] = {
        {"calls inside sums", [](const std::string& next) { return next + repeated(" + 1", 3000); }, "6001"},
        {"calls inside arguments",
         [](const std::string& next) { return repeated("ABS(", 1500) + next + repeated(")", 1500); }, "1"},
        {"signs", [](const std::string& next) { return repeated("-(", 2000) + next + repeated(")", 2000); }, "1"},
        {"sums inside a loop",
         [](const std::string& next) {
             return "var k; var s = 0; for k = 0 to 0 do s = " + next + repeated(" + 1", 3000) + "; s;";
         },
         "6001"},
    };
    // The guard measures whatever stack its thread has: here a small one
    // (larger under the address sanitizer, whose frames are larger).
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t stack = std::size_t{12} << 20;
#else
    constexpr std::size_t stack = std::size_t{4} << 20;
#endif
    on_stack_of(stack, [&] {
        for (const shape& sh : shapes) {
            SCOPED_TRACE(sh.name);
            EXPECT_EQ(run_chain(sh.text, 2), sh.short_value);
            const std::string deep = run_chain(sh.text, 60);
            EXPECT_EQ(deep.rfind("#RECURS:f", 0), 0u) << deep;
            EXPECT_EQ(deep.back(), '#') << deep;
        }
    });
}

}  // namespace
