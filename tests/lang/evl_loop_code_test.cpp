// What the loop code keeps beside the values a text shows: the reference
// counts it takes in blocks must come out exact, the tree walk's, when a loop
// ends however it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "tests/tools/standalone_binding.h"

namespace {

rc_ptr<evl_user_function> compiled(const char* name, const std::string& text) {
    auto f = evl_user_function::make();
    f->name = name;
    f->text = text;
    evl_compiler compiler;
    EXPECT_EQ(compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0) << text;
    return f;
}

// Binds as the template processor does, without a runtime library.
void bind_calls(evl_user_function* f, const std::vector<rc_ptr<evl_user_function>>& vars) {
    std::vector<evl_xfn_binding> made;
    bind_like_processor(f, nullptr, vars, made);
}

struct run_result {
    bool ok = false;
    std::string text;
    anyval value;
};

run_result run(evl_user_function* f) {
    evl_call_frame frame;
    std::string error;
    frame.error = &error;
    run_result r;
    r.ok = f->call(&frame);
    if (r.ok) {
        r.value = frame.result;
        r.value->to_text(r.text);
    } else {
        r.text = error;
    }
    return r;
}

// True when every element object of the vector is held exactly once per
// element that holds it, once everything else that could hold it is gone.
::testing::AssertionResult held_only_by_elements(const anyval& v) {
    const anyval_vector& elements = *v->get_vector();
    for (const anyval& e : elements) {
        if (!e) continue;
        std::int32_t uses = 0;
        for (const anyval& o : elements) uses += o.get() == e.get();
        if (e->ref_count() != uses) {
            std::string t;
            e->to_text(t);
            return ::testing::AssertionFailure() << "element " << t << " has count " << e->ref_count() << " for " << uses
                                                 << " elements";
        }
    }
    return ::testing::AssertionSuccess();
}

struct loop_code_mode {
    explicit loop_code_mode(bool on) { evl_set_loop_code(on); }
    ~loop_code_mode() { evl_set_loop_code(true); }
};

}  // namespace

// Element stores share a constant into many elements and drop the zero that
// was there; the counts the loop code took ahead and the ones it owed are
// settled when the loop ends, normally, by an error, or by a return.
TEST(EvlLoopCode, SharedElementsEndWithExactCounts) {
    const char* const texts[] = {
        "var v = LIST(0); v[3000] = 0; var i; for i = 0 to 2999 do v[i] = 1; v;",
        "var v = LIST(0); v[3000] = 0; var i; for i = 0 to 4000 do v[i] = 1; v;",  // grows past the end
        "var v = LIST(0); v[3000] = 0; var i; for i = 0 to 2999 do (v[i] = 1; if i == 2500 then return v;); v;",
        "var v = LIST(0); v[3000] = 0; var i; var x = 'a'; for i = 0 to 2999 do (v[i] = x; v[i + 1] = 7;); v;",
        "var v = LIST(0); v[30] = 0; var i; var j; for i = 1 to 9 do (j = 0; while j < 30 do (v[j] = i; v[j + 1] = 'b'; j = j + 2;);); v;",
    };
    for (const char* text : texts) {
        std::string shown[2];
        for (bool on : {false, true}) {
            loop_code_mode mode(on);
            auto f = compiled("VALUE", text);
            bind_calls(f.get(), {});
            run_result r = run(f.get());
            ASSERT_TRUE(r.ok) << text << ": " << r.text;
            shown[on] = r.text;
            anyval v = std::move(r.value);
            f.reset();
            EXPECT_TRUE(held_only_by_elements(v)) << text << (on ? " (loop code)" : " (tree walk)");
        }
        EXPECT_EQ(shown[1], shown[0]) << text;
    }
}

// The first cell of the text that holds a vector.
const anyval* vector_cell(evl_user_function* f) {
    std::vector<evl_expr*> todo{f->body.get()};
    while (!todo.empty()) {
        evl_expr* n = todo.back();
        todo.pop_back();
        if (auto* c = dynamic_cast<evl_expr_var_assign*>(n); c && c->cell && c->cell->value && c->cell->value->get_vector())
            return &c->cell->value;
        for (auto& k : n->children)
            if (k) todo.push_back(k.get());
    }
    return nullptr;
}

// A failing element store ends the loop with the counts settled as well.
TEST(EvlLoopCode, AFailedLoopSettlesItsCounts) {
    const char* const text = "var v = LIST(0); v[100] = 0; var i; for i = 0 to 200 do v[i * -1 + 50] = 1; v;";
    for (bool on : {false, true}) {
        loop_code_mode mode(on);
        auto f = compiled("VALUE", text);
        bind_calls(f.get(), {});
        run_result r = run(f.get());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "#INDEX#");
        const anyval* cell = vector_cell(f.get());
        ASSERT_NE(cell, nullptr);
        anyval v = *cell;
        f.reset();
        EXPECT_TRUE(held_only_by_elements(v)) << (on ? "loop code" : "tree walk");
    }
}

// Numbers handed to a user function travel in objects the loop code keeps for
// the next call; when the loop ends they are held by the loop code alone
// again, or by whoever kept them.
TEST(EvlLoopCode, ArgumentObjectsComeBackWithExactCounts) {
    for (bool on : {false, true}) {
        loop_code_mode mode(on);
        std::vector<rc_ptr<evl_user_function>> fns{compiled("F", "ARGS[0] * 2 + 1"), compiled("G", "ARGS")};
        for (auto& fn : fns) bind_calls(fn.get(), fns);
        auto f = compiled("VALUE", "var s = 0; var k; var i; for i = 1 to 3000 do (s = s + @F(i); k = @G(i, s);); k;");
        bind_calls(f.get(), fns);
        run_result r = run(f.get());
        ASSERT_TRUE(r.ok) << r.text;
        anyval k = std::move(r.value);
        ASSERT_TRUE(k->get_vector());
        ASSERT_EQ(k->get_vector()->size(), 2u);
        std::string t;
        (*k->get_vector())[0]->to_text(t);
        EXPECT_EQ(t, "3000");
        (*k->get_vector())[1]->to_text(t);
        EXPECT_EQ(t, "9.006e+006");
        f.reset();
        fns.clear();
        EXPECT_TRUE(held_only_by_elements(k)) << (on ? "loop code" : "tree walk");
    }
}
