/*
 * Checks the compiler from both ends: the shape of the tree it builds, and the text that
 * evaluating an expression yields. The tree tests compile into an evl_user_function and then walk
 * its body by child index, casting each node to the type expected there. The evaluation tests go
 * through evalcase_run and compare only the shown text and, in the table, the ok flag. The last
 * test covers which expressions count as a plain constant.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "tests/lang/evl_both_ways.h"
#include "tests/tools/evalcase_lib.h"

namespace {
rc_ptr<evl_user_function> compile(const std::string& text, int* rc = nullptr) {
    auto f = evl_user_function::make();
    f->text = text;
    evl_compiler c;
    // The compiler reads from f->text, so the text is stored in f before this call. A failed
    // compile still returns f; a caller that cares has to pass rc or look at the body.
    int r = c.compile(f->text.data(), static_cast<int>(f->text.size()), f.get());
    if (rc) *rc = r;
    return f;
}

// Gives a raw pointer into the tree held by f, so fetch it again after f is reassigned.
evl_expr* top(const rc_ptr<evl_user_function>& f) { return f->body ? f->body->child(0) : nullptr; }

template <class T>
T* as(evl_expr* e) {
    return dynamic_cast<T*>(e);
}

std::string const_text(evl_expr* e) {
    auto* c = as<evl_expr_constant>(e);
    std::string s = "<not a constant>";
    if (c && c->result) c->result->to_text(s);
    return s;
}

TEST(TreeBuilder, FoldsUnaryMinusIntoConstants) {
    const struct {
        const char* text;
        const char* value;
        anyval_type type;
    } cases[] = {
        {"-5", "-5", anyval_type_int},
        {"-1.5", "-1.5", anyval_type_float},
        {"-(5)", "-5", anyval_type_int},
        {"-2147483648", "-2147483648", anyval_type_int},
    };
    // The type is checked along with the text. For -2147483648 this matters: 2147483648 alone does
    // not fit an int, yet the folded constant must be one.
    for (const auto& c : cases) {
        auto f = compile(c.text);
        evl_expr* e = top(f);
        ASSERT_NE(as<evl_expr_constant>(e), nullptr) << c.text;
        EXPECT_EQ(const_text(e), c.value) << c.text;
        EXPECT_EQ(e->result->type_code(), c.type) << c.text;
    }
    // A string operand is not folded: the negation stays as a node above the constant.
    auto f = compile("-'a'");
    ASSERT_NE(as<evl_expr_unary_neg>(top(f)), nullptr);
    EXPECT_NE(as<evl_expr_constant>(top(f)->child(0)), nullptr);
    f = compile("var v; -v;");
    auto* seq = top(f);
    ASSERT_NE(as<evl_expr_seq>(seq), nullptr);
    ASSERT_EQ(seq->children.size(), 2u);
    ASSERT_NE(as<evl_expr_unary_neg>(seq->child(1)), nullptr);
    EXPECT_NE(as<evl_expr_var_ref>(seq->child(1)->child(0)), nullptr);
    // Unary plus leaves no node of its own, so the variable reference sits directly in the
    // sequence.
    f = compile("var v; +v;");
    EXPECT_NE(as<evl_expr_var_ref>(top(f)->child(1)), nullptr);
}

TEST(TreeBuilder, IfWithoutElseAndLoops) {
    auto f = compile("var c; if c then 1;");
    auto* n = as<evl_expr_if>(top(f)->child(1));
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->children.size(), 3u);
    EXPECT_EQ(const_text(n->child(2)), "0");

    f = compile("var c; while c do 1;");
    // A while loop is built as a for node whose start (child 0) and step (child 2) are null; the
    // condition is child 1 and the body child 3.
    auto* w = as<evl_expr_for>(top(f)->child(1));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->child(0), nullptr);
    EXPECT_NE(w->child(1), nullptr);
    EXPECT_EQ(w->child(2), nullptr);
    EXPECT_NE(w->child(3), nullptr);
}

TEST(TreeBuilder, SummingLoopShapeAndCells) {
    auto f = compile("var s = 0; var i; for i = 1 to 10 do s = s + i; s;");
    auto* seq = as<evl_expr_seq>(top(f));
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(seq->children.size(), 4u);
    auto* s_init = as<evl_expr_var_assign>(seq->child(0));
    auto* i_decl = as<evl_expr_var_ref>(seq->child(1));
    auto* loop = as<evl_expr_for>(seq->child(2));
    auto* s_read = as<evl_expr_var_ref>(seq->child(3));
    ASSERT_TRUE(s_init && i_decl && loop && s_read);
    EXPECT_TRUE(i_decl->declares);
    EXPECT_EQ(const_text(s_init->child(0)), "0");
    EXPECT_NE(as<evl_expr_var_assign>(loop->child(0)), nullptr);
    EXPECT_NE(as<evl_expr_compare_le>(loop->child(1)), nullptr);
    // Child 2 is the step i = i + 1, so its own child 0 is the addition; child 3 is the body s = s
    // + i.
    EXPECT_NE(as<evl_expr_binary_add>(loop->child(2)->child(0)), nullptr);
    EXPECT_NE(as<evl_expr_var_assign>(loop->child(3)), nullptr);
    EXPECT_EQ(s_init->cell, s_read->cell);
    // Assignments register as readers too: the initial s = 0, the target and the operand in the
    // body, and the final s make four.
    EXPECT_EQ(s_init->cell->readers.size(), 4u);
    // Six for i: the declaration, the start value, the comparison, the step's target and operand,
    // and the read in the body.
    EXPECT_EQ(i_decl->cell->readers.size(), 6u);
    EXPECT_NE(s_init->cell, i_decl->cell);
}

TEST(TreeBuilder, ArgsAndDependencies) {
    auto f = compile("ARGS[0] + ARGS;");
    // The trailing semicolon wraps even a single statement in a sequence, hence the extra
    // child(0).
    auto* add = top(f)->child(0);
    ASSERT_NE(as<evl_expr_binary_add>(add), nullptr);
    auto* idx = as<evl_expr_index>(add->child(0));
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(as<evl_expr_var_ref>(idx->child(0))->cell, f->args);
    EXPECT_EQ(as<evl_expr_var_ref>(add->child(1))->cell, f->args);

    f = compile("f(g(1)) + @h()");
    ASSERT_EQ(f->dependencies.size(), 3u);
    // A call is recorded after the calls in its arguments, so g comes before f.
    EXPECT_EQ(f->dependencies[0]->name, "g");
    EXPECT_EQ(f->dependencies[1]->name, "f");
    EXPECT_EQ(f->dependencies[2]->name, "h");
    EXPECT_TRUE(f->dependencies[2]->user_call);
}

TEST(TreeBuilder, TooDeepFailsAndKeepsThePreviousBody) {
    auto f = compile("42");
    evl_expr_root* before = f->body.get();
    std::string deep = "1";
    for (int i = 0; i < 100000; ++i) deep += "+1";
    f->text = deep;
    evl_compiler c;
    EXPECT_EQ(c.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), -1);
    EXPECT_EQ(f->body.get(), before);
}

class EvalCase : public evl_both_ways {};
EVL_BOTH_WAYS(EvalCase);

TEST_P(EvalCase, Table) {
    // A few rows are worth tracing. The loop to 3 leaves i at 4, the first value that fails the
    // test. In the LIST row the loop variable is v[5], which also ends at 4, and with seven
    // elements 7 * 10 + 4 gives 74. Function names are case-sensitive, so inv is unknown while
    // INV(1) gives -2.
    const struct {
        const char* text;
        const char* shown;
        bool ok;
    } cases[] = {
        {"1+2", "3", true},
        {"var s = 0; var i; for i = 1 to 10 do s = s + i; s;", "55", true},
        {"var i; for i = 1 to 3 do 0; i;", "4", true},
        {"-2147483648", "-2147483648", true},
        {"FOO(1)", "#UNK:FOO:#", false},
        {"inv(1)", "#UNK:inv:#", false},
        {"INV(1)", "-2", true},
        {"1 +", "#BADFN:VALUE#", false},
        {"1e6", "1e+006", true},
        // Each of the loop variable's four copies gets its own index: a folded
        // constant in it must not change the others.
        {"var v = LIST(0, 0, 0, 0, 0, 0, 0); for v[6 + -1] = 1 to 3 do 0; SIZE(v) * 10 + v[5];", "74", true},
        {"var k = 0; while 1 do if k >= 5 then break else k = k + 1; k;", "5", true},
        {"var v; v[0] = 1;", "#INDEX#", false},
    };
    for (const auto& c : cases) {
        evalcase_result r = evalcase_run(c.text);
        EXPECT_EQ(r.text, c.shown) << c.text;
        EXPECT_EQ(r.ok, c.ok) << c.text;
    }
}

TEST_P(EvalCase, TemplateVariables) {
    EXPECT_EQ(evalcase_run("@F(3) + @F(4)", {{"F", "ARGS[0]*2"}}).text, "14");
    // A calls B, B calls C and C calls B again. The error names B, the variable entered twice, and
    // not A, where the chain began.
    EXPECT_EQ(evalcase_run("@A()", {{"A", "@B()"}, {"B", "@C()"}, {"C", "@B()"}}).text, "#RECURS:B#");
    EXPECT_EQ(evalcase_run("@G()", {{"G", "1 +"}}).text, "#BADFN:G#");
    EXPECT_EQ(evalcase_run("@H()", {}).text, "#UNK:H:#");
}

TEST_P(EvalCase, LongChainsStayBounded) {
    std::string text = "1";
    for (int i = 1; i < 5000; ++i) text += "+1";
    EXPECT_EQ(evalcase_run(text).text, "5000");
    // Appends to the 5000-term text above. The overlong chain must end in the same error text as a
    // syntax error.
    for (int i = 0; i < 200000; ++i) text += "+1";
    EXPECT_EQ(evalcase_run(text).text, "#BADFN:VALUE#");
}
}  // namespace

#include "lang/evl_constant.h"

namespace {
TEST(ConstantValue, LiteralsOnly) {
    const struct {
        const char* text;
        const char* value;  // null: no constant
    } cases[] = {
        {"5", "5"}, {"(5)", "5"}, {"'abc'", "abc"}, {"-2.5", "-2.5"}, {"(((7)))", "7"},
        {"2 + 3", nullptr}, {"x", nullptr}, {"F(1)", nullptr}, {"7; 8;", nullptr}, {"1 +", nullptr},
    };
    for (const auto& c : cases) {
        rc_ptr<evl_expr> e;
        std::string t(c.text);
        bool compiled = evl_compile_constant(t.data(), static_cast<int>(t.size()), e);
        anyval v;
        // The value is asked for only after a successful compile, so "1 +" counts as not constant.
        // "2 + 3" compiles but is no constant either, because the sum is not folded.
        bool is_const = compiled && evl_constant_value(e.get(), v);
        EXPECT_EQ(is_const, c.value != nullptr) << c.text;
        if (is_const && c.value) {
            std::string s;
            v->to_text(s);
            EXPECT_EQ(s, c.value) << c.text;
        }
    }
    EXPECT_EQ(evl_strip_root(nullptr), nullptr);
}
}  // namespace
