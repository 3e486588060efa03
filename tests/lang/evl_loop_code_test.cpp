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
        "var v = LIST(); var i; for i = 0 to 4000 do v[i] = 1; v;",  // grows from empty by one each step
        "var v = LIST(); var i; for i = 0 to 4000 do (v[i] = 1; if i == 3500 then return v;); v;",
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

// v = INSERT(v, ...), v = REMOVE(v, ...) and s = s + a + b change the list or
// string in place when nobody else can see it; every other holder (another
// variable, an element, a call's argument list, a constant, ARGS) keeps the
// old value.
// Each text runs twice on the same tree, by both runners.
TEST(EvlLoopCode, InPlaceChangesTouchOnlyWhatNobodyElseHolds) {
    struct program {
        const char* text;
        const char* shows;
    };
    const program programs[] = {
        {"var a = LIST(1, 2); var b = a; b = INSERT(b, 3); SIZE(a) + ',' + SIZE(b);", "2,3"},
        {"var v = LIST(); v = INSERT(v, 1); v = INSERT(v, 2, 0); v = REMOVE(v, 1); SIZE(v) + ',' + v[0];", "1,2"},
        {"var v = LIST(); var i; for i = 0 to 2999 do v = INSERT(v, SIZE(v), i); SIZE(v) + ',' + v[2999];", "3000,2999"},
        {"var a = LIST(); var b = 0; var i; for i = 0 to 4 do (a = INSERT(a, SIZE(a), i); if i == 2 then b = a;); "
         "SIZE(b) + ',' + SIZE(a) + ',' + a[4];",
         "3,5,4"},
        {"var v = LIST(1, 2); var i; for i = 0 to 1 do v = INSERT(v, v); SIZE(v);", "8"},
        {"var s = 'ab'; var i; for i = 0 to 1 do s = INSERT(s, s); s;", "abababab"},
        {"var s = 'ab'; var i; for i = 0 to 1 do s = INSERT(s, 'c'); s;", "abcc"},
        {"var s = ''; var i; for i = 0 to 4 do s = INSERT(s, 'x' + i, 0); s;", "x4x3x2x1x0"},
        {"var v = LIST(1, 2, 3, 4, 5); var w = v; var i; for i = 0 to 1 do v = REMOVE(v, 0); "
         "SIZE(w) + ',' + v[0] + ',' + SIZE(v);",
         "5,3,3"},
        {"var s = 'abcdef'; var i; for i = 0 to 1 do s = REMOVE(s, 1, 2); s;", "af"},
        {"var v = LIST(1); v = INSERT(v, 2); var w = LIST(v, (v = INSERT(v, 9);)); SIZE(w[0]) + ',' + SIZE(w[1]);", "2,3"},
        {"var v = LIST(1); var w = LIST(v); var i; for i = 0 to 2 do v = INSERT(v, i); SIZE(w[0]) + ',' + SIZE(v);", "1,4"},
        {"var v = LIST(1); @F(v) + ',' + @F(v) + ',' + SIZE(v);", "2,2,1"},
        // s = s + a + b appends to a long s in place; a later operand that reads s sees the old text
        {"var s = ''; var k; for k = 1 to 300 do s = s + 'a'; var t; var i; for i = 0 to 3 do "
         "(s = s + 'x' + i; if i == 1 then t = s;); EXTRACT(s, 300) + '|' + EXTRACT(t, 300);",
         "x0x1x2x3|x0x1"},
        {"var s = ''; var k; for k = 1 to 300 do s = s + 'a'; var i; for i = 0 to 1 do s = s + s + 'b'; "
         "SIZE(s) + EXTRACT(s, 600, 2) + EXTRACT(s, SIZE(s) - 1);",
         "1203bab"},
        {"var s = ''; var k; for k = 1 to 300 do s = s + 'a'; var i; for i = 0 to 1 do s = s + 'b' + s; "
         "SIZE(s) + EXTRACT(s, 300, 2);",
         "1203ba"},
        {"var s = ''; var k; for k = 1 to 300 do s = s + 'a'; var w = LIST(s); var i; for i = 0 to 2 do "
         "s = s + 'b' + i + 'c'; EXTRACT(s, 300) + '|' + SIZE(w[0]);",
         "b0cb1cb2c|300"},
        {"var s = ''; var k; for k = 1 to 300 do s = s + 'a'; var n = 0; var i; for i = 0 to 2 do "
         "s = s + (n = n + 1;) + ','; EXTRACT(s, 300);",
         "1,2,3,"},
    };
    for (bool on : {false, true}) {
        loop_code_mode mode(on);
        for (const program& p : programs) {
            std::vector<rc_ptr<evl_user_function>> fns{compiled("F", "var x = ARGS[0]; x = INSERT(x, 1); SIZE(x);")};
            bind_calls(fns[0].get(), fns);
            auto f = compiled("VALUE", p.text);
            bind_calls(f.get(), fns);
            for (int round = 0; round < 2; ++round) {
                run_result r = run(f.get());
                EXPECT_TRUE(r.ok) << p.text;
                EXPECT_EQ(r.text, p.shows) << p.text << (on ? " (loop code" : " (tree walk") << ", round " << round << ")";
            }
        }
    }
}
