// Results rewritten in place must look exactly like new values to every
// other holder; invalidation walks that stop early must still reach every
// flag that matters.
#include <gtest/gtest.h>

#include <functional>

#include "tests/lang/evl_both_ways.h"
#include "tests/lang/evl_tree_util.h"
#include "tests/tools/evalcase_lib.h"

using namespace evl_tree;

namespace {

struct text_case {
    const char* text;
    const char* shown;
};

void walk(evl_expr* n, const std::function<void(evl_expr*)>& f) {
    if (!n) return;
    f(n);
    for (auto& c : n->children) walk(c.get(), f);
}

}  // namespace

class EvlReuse : public evl_both_ways {};
EVL_BOTH_WAYS(EvlReuse);

// Each loop runs its assignment often enough for the result of the second
// pass to be the cell's value; another holder must keep the old value.
TEST_P(EvlReuse, OtherHoldersKeepTheOldValue) {
    const text_case cases[] = {
        // another variable
        {"var i = 0; var old; var k; for k = 1 to 3 do (old = i; i = i + 1;); old + ',' + i;", "2,3"},
        {"var s = 'a'; var t; var k; for k = 1 to 3 do (t = s; s = s + 'b';); t + '|' + s;", "abb|abbb"},
        // a vector element
        {"var v = LIST(0); var i = 0; var k; for k = 1 to 3 do (v[0] = i; i = i + 1;); v[0] + ',' + i;", "2,3"},
        // a call's argument vector and its result
        {"var a; var i = 0; var k; for k = 1 to 3 do (a = @F(i); i = i + 1;); a + ',' + i;", "2,3"},
        // a left operand read after the right one assigned
        {"var i = 0; var t; var k; for k = 1 to 3 do t = i + (i = i + 1;); t;", "5"},
        {"var s = 'x'; var t; var k; for k = 1 to 3 do t = s + (s = s + 'y';); t;", "xyyxyyy"},
        {"var i = 0; var t = 0; var k; for k = 1 to 3 do t = t + (i = i + 1;) * 10 + i; t;", "66"},
        // the text joined with itself, and in front of itself
        {"var s = 'ab'; var k; for k = 1 to 3 do s = s + s; s;", "abababababababab"},
        {"var s = 'a'; var k; for k = 1 to 3 do s = k + s; s;", "321a"},
        // a value carried out by return, and by an if
        {"var i = 0; var k; for k = 1 to 5 do (i = i + 1; if k == 3 then return i;); 99;", "3"},
        {"var i = 0; var t; var k; for k = 1 to 3 do (t = if k then (i = i + 1;) else 0;); t + ',' + i;", "3,3"},
        // a function's result while another call of it runs
        {"@G(1) + ',' + @G(2);", "3,5"},
        {"var s = ''; var k; for k = 1 to 3 do s = s + (@G(k) * 10 + @G(k + 1)) + ' '; s;", "35 57 79 "},
        {"var a; var b; var k; for k = 1 to 3 do (a = @G(k); b = @G(k + 5);); a + ',' + b;", "7,17"},
        // an argument vector kept by the caller while the function runs again
        {"var a = @H(1, 2); var b = @H(3); a[0] + ',' + SIZE(a) + ',' + b[0];", "1,2,3"},
        {"var a; var k; for k = 1 to 3 do (if k == 1 then a = @H(k, 9);); @H(5); a[0] + ',' + a[1];", "1,9"},
        {"var s = 0; var k; for k = 1 to 4 do s = s + @H(k, k)[1]; s;", "10"},
        // a holder that turns up only after passes that rewrote in place
        {"var i = 0; var old; var k; for k = 1 to 5 do (if k == 3 then old = i; i = i + 1;); old + ',' + i;", "2,5"},
        {"var s = 'a'; var t; var k; for k = 1 to 5 do (if k == 3 then t = s; s = s + 'b';); t + '|' + s;",
         "abb|abbbbb"},
        {"var v = LIST(0); var i = 0; var k; for k = 1 to 5 do (if k == 3 then v[0] = i; i = i + 1;); v[0] + ',' + i;",
         "2,5"},
        {"var a; var i = 0; var k; for k = 1 to 5 do (if k == 3 then a = @F(i); i = i + 1;); a + ',' + i;", "2,5"},
        {"var s = 0; var t; var k; for k = 1 to 6 do (s = s + k; if k % 2 then t = s;); t + ',' + s;", "15,21"},
        // integer results of % and comparisons
        {"var i = 1; var old; var k; for k = 1 to 4 do (old = i; i = (i * 3) % 7;); old + ',' + i;", "6,4"},
    };
    for (const auto& c : cases) {
        evalcase_result r = evalcase_run(c.text, {{"F", "ARGS[0]"}, {"G", "ARGS[0] * 2 + 1"}, {"H", "ARGS"}});
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.text, c.shown) << c.text;
    }
}

// The caller of a function keeps the value of an earlier evaluation while
// the same assignment runs again.
TEST_P(EvlReuse, ValueHandedOutIsNotRewritten) {
    cell x = new_cell();
    x->value = anyval_make_int(0);
    auto f = function("F", set(x, op<evl_expr_binary_add>(rd(x), num(1))));
    outcome first = run(f.get());
    evl_invalidate_chain(f->body.get());
    outcome second = run(f.get());
    evl_invalidate_chain(f->body.get());
    outcome third = run(f.get());
    ASSERT_TRUE(first.ok && second.ok && third.ok);
    EXPECT_EQ(first.text(), "1");
    EXPECT_EQ(second.text(), "2");
    EXPECT_EQ(third.text(), "3");
    EXPECT_NE(first.value.get(), second.value.get());
}

// A subtree evaluated on its own is not inside its parents' evaluation: a
// store in it must clear the cached nodes above it all the way up.
TEST_P(EvlReuse, StoreInSubtreeEvaluatedAloneClearsCachedAncestors) {
    cell x = new_cell(), flag = new_cell();
    x->value = anyval_make_int(1);
    flag->value = anyval_make_int(0);
    node cond = if_(rd(flag), set(x, num(5)));
    node inner = seq({cond, rd(x)});
    auto f = function("F", inner);
    EXPECT_EQ(run(f.get()).text(), "1");
    ASSERT_TRUE(f->body->cached);
    // The flag changes behind the tree's back; only the subtree is told.
    flag->value = anyval_make_int(1);
    inner->cached = false;
    cond->cached = false;
    cond->child(0)->cached = false;
    std::string error;
    ASSERT_TRUE(evl_eval(inner.get(), error)) << error;
    EXPECT_FALSE(f->body->cached);
    EXPECT_EQ(run(f.get()).text(), "5");
}

// A call inside a function that clears the function's body: the running
// evaluation goes on over the old tree, later calls find no body.
TEST_P(EvlReuse, BodyClearedWhileItRunsStaysAliveUntilTheCallReturns) {
    static const evl_xfn_ops clear_ops = {
        evl_xfn_no_release, evl_xfn_always_valid, [](void* ctx, evl_call_frame* frame) {
            static_cast<evl_user_function*>(ctx)->clear_body();
            frame->result = anyval_make_int(1);
            return true;
        }};
    cell x = new_cell();
    auto f = function("F", seq({set(x, call("CLEAR")), op<evl_expr_binary_add>(rd(x), num(1))}));
    f->dependencies[0]->binding = {&clear_ops, f.get()};
    EXPECT_EQ(run(f.get()).text(), "2");
    EXPECT_FALSE(f->body);
    EXPECT_EQ(run(f.get()).text(), "#BADFN:F#");
}

// The last argument of a general function stands in the argument vector
// without a reference of its own: earlier arguments, values the function
// hands back and values kept after the call must not tell the difference.
TEST_P(EvlReuse, LastArgumentOfAGeneralFunctionIsLentSafely) {
    const text_case cases[] = {
        {"var i = 1; var t = ''; var k; for k = 1 to 3 do (t = t + MAX(i, i + 1) + ' '; i = i + 1;); t;", "2 3 4 "},
        // the last argument handed back, then changed through another holder
        {"var v = LIST(1); var w = IF(1, '!', 1, 0, v); w[0] = 5; v[0] + ',' + SIZE(w);", "5,1"},
        {"var i = 0; var t; var k; for k = 1 to 3 do (t = IF(1, '!', 1, 0, i); i = i + 1;); t + ',' + i;", "2,3"},
        {"var s = 'a'; var t; var k; for k = 1 to 3 do (t = IF(1, '!', 1, 0, s); s = s + 'b';); t + '|' + s;",
         "abb|abbb"},
        {"var s = 'a'; var t; var k; for k = 1 to 3 do (t = IF(1, '=', 1, s, 0); s = s + 'b';); t + '|' + s;",
         "abb|abbb"},
        // kept in a new vector
        {"var i = 0; var t; var k; for k = 1 to 3 do (t = LIST(i, i + 1); i = i + 1;); t[0] + ',' + t[1];", "2,3"},
        {"FORMAT('%.1f', 1 / 3) + INT(2.5 * 3) + @F(SIZE('abc'));", "0.373"},
        {"INT('x' + 1);", "0"},
    };
    for (const auto& c : cases) {
        evalcase_result r = evalcase_run(c.text, {{"F", "ARGS[0]"}});
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.text, c.shown) << c.text;
    }
}

// A call's last number is written again for its next result only while
// nobody else can see it; its arguments may hand it to another holder first.
TEST_P(EvlReuse, ACallsLastNumberIsWrittenAgainOnlyWhileNobodyElseHoldsIt) {
    const text_case cases[] = {
        {"var x = 1; var y; var k; for k = 1 to 2 do x = INT((y = x;) + 1); y + ',' + x;", "2,3"},
        {"var x = 1; var y; var k; for k = 1 to 2 do x = INT((y = x;) + 1.5); y + ',' + x;", "2,3"},
        {"var x = 0.5; var y; var k; for k = 1 to 2 do x = SUM((y = x;) + 1); y + ',' + x;", "1.5,2.5"},
        {"var a = 0; var b = 0; var k; for k = 1 to 2 do (a = b; b = INT(k * 10);); a + ',' + b;", "10,20"},
        {"var v = LIST(0, 0); var k; for k = 1 to 2 do v[k - 1] = INT(k * 10); v[0] + ',' + v[1];", "10,20"},
        {"var a = 0; var k; for k = 1 to 3 do a = @F(INT(k * 10)) + a; a;", "60"},
    };
    for (const auto& c : cases) {
        evalcase_result r = evalcase_run(c.text, {{"F", "ARGS[0]"}});
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.text, c.shown) << c.text;
    }
}

// INT of one argument is computed by its call node; with a second argument
// it goes through the handler, which reads only the first. Both must agree,
// failures and values kept by other holders included.
TEST_P(EvlReuse, IntOfOneArgumentIsTheHandlersValue) {
    const char* args[] = {"2.7", "-2.7", "'12abc'", "'x'", "''", "LIST(4, 5, 6)", "1 / 0", "-1 / 0", "0 / 0",
                          "2147483648.0", "-2147483649.0", "1e300", "7", "@F(3.9)", "@U()", "LIST(1)[3]"};
    for (const char* a : args) {
        const std::string one = std::string("INT(") + a + ");";
        const std::string two = std::string("INT(") + a + ", 0);";
        evalcase_result r1 = evalcase_run(one, {{"F", "ARGS[0]"}});
        evalcase_result r2 = evalcase_run(two, {{"F", "ARGS[0]"}});
        EXPECT_EQ(r1.ok, r2.ok) << a;
        EXPECT_EQ(r1.text, r2.text) << a;
    }
    const text_case cases[] = {
        {"var s = ''; var k; for k = 1 to 3 do s = s + INT(k * 1.5) + ' '; s;", "1 3 4 "},
        {"var a = 0; var b = 0; var k; for k = 1 to 3 do (a = b; b = INT(k + 0.5);); a + ',' + b;", "2,3"},
        {"var v = LIST(0, 0, 0); var k; for k = 0 to 2 do v[k] = INT(k * 2.5); v[0] + ',' + v[1] + ',' + v[2];",
         "0,2,5"},
    };
    for (const auto& c : cases) {
        evalcase_result r = evalcase_run(c.text);
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.text, c.shown) << c.text;
    }
}

// Evaluating without arguments for a caller that takes no reference: the
// same value as a call, and a tree replaced while it ran leaves the value
// with the caller.
TEST_P(EvlReuse, ValueWithoutArgsKeepsAValueWhoseTreeWasReplaced) {
    cell x = new_cell();
    x->value = anyval_make_int(4);
    auto g = function("G", op<evl_expr_binary_mul>(rd(x), num(2)));
    std::string error;
    anyval keep;
    const anyval_imp* v = g->value_without_args(error, keep);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v, g->body->result.get());
    EXPECT_FALSE(keep);
    EXPECT_EQ(run(g.get()).value.get(), v);

    static const evl_xfn_ops clear_ops = {
        evl_xfn_no_release, evl_xfn_always_valid, [](void* ctx, evl_call_frame* frame) {
            static_cast<evl_user_function*>(ctx)->clear_body();
            frame->result = anyval_make_int(1);
            return true;
        }};
    auto f = function("F", seq({set(x, call("CLEAR")), op<evl_expr_binary_add>(rd(x), num(1))}));
    f->dependencies[0]->binding = {&clear_ops, f.get()};
    v = f->value_without_args(error, keep);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(keep.get(), v);
    std::string t;
    v->to_text(t);
    EXPECT_EQ(t, "2");
    EXPECT_FALSE(f->body);
    EXPECT_FALSE(f->value_without_args(error, keep));
    EXPECT_EQ(error, "#BADFN:F#");
}

// Break, continue, return and failures leave no node marked as running,
// which would stop later invalidations short.
TEST_P(EvlReuse, NoRunningMarkOutlivesAnEvaluation) {
    cell i = new_cell(), s = new_cell();
    auto body = seq({set(s, op<evl_expr_binary_add>(rd(s), rd(i))),
                     if_(op<evl_expr_compare_eq>(rd(i), num(2)), cont()),
                     if_(op<evl_expr_compare_eq>(rd(i), num(4)), brk())});
    auto f = function("F", seq({set(s, num(0)), for_(i, num(1), num(9), body),
                                if_(op<evl_expr_compare_gt>(rd(s), num(100)), rd(i), ret(rd(s))), num(7)}));
    EXPECT_EQ(run(f.get()).text(), "10");
    bool marked = false;
    walk(f->body.get(), [&](evl_expr* n) { marked = marked || n->in_eval; });
    EXPECT_FALSE(marked);

    cell y = new_cell();
    auto g = function("G", seq({set(y, num(1)), for_(i, num(1), num(3), set(y, at(rd(y), num(0)))), rd(y)}));
    EXPECT_EQ(run(g.get()).text(), "#INDEX#");
    walk(g->body.get(), [&](evl_expr* n) { marked = marked || n->in_eval; });
    EXPECT_FALSE(marked);
}
