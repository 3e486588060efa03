/*
 * Evaluates expression trees built by hand with the evl_tree helpers and checks the value, its
 * type, the error text and the effects on variables. Variables are cells that a test creates,
 * places in trees and inspects afterwards, so one cell can carry state from one evaluation to the
 * next. The TEST_P suites run with the loop code switched off and on and expect the same results
 * both ways. The plain EvlTree tests run once and cover the trees themselves: depth, release, and
 * the links between parents, children and readers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/lang/evl_both_ways.h"
#include "tests/lang/evl_tree_util.h"

using namespace evl_tree;

namespace {

// Wraps the tree in a new function for this one run. A test that needs to run the same function
// again, as the cache test does, has to build and keep it itself.
outcome eval_tree(node tree) {
    auto f = function("T", std::move(tree));
    return run(f.get());
}

// The tree is stored as a factory, so its nodes are built only when the row runs. The type is kept
// beside the text because an int 3 and a float 3 both print as "3".
struct op_case {
    const char* what;
    std::function<node()> tree;
    anyval_type type;
    const char* text;
};

}  // namespace

// The empty classes give each group its own suite name. Each also needs its own EVL_BOTH_WAYS
// line, since a TEST_P suite without an instantiation runs no cases.
class EvlOperators : public evl_both_ways {};
EVL_BOTH_WAYS(EvlOperators);
class EvlIndex : public evl_both_ways {};
EVL_BOTH_WAYS(EvlIndex);
class EvlAssign : public evl_both_ways {};
EVL_BOTH_WAYS(EvlAssign);
class EvlVariables : public evl_both_ways {};
EVL_BOTH_WAYS(EvlVariables);
class EvlStatements : public evl_both_ways {};
EVL_BOTH_WAYS(EvlStatements);
class EvlCache : public evl_both_ways {};
EVL_BOTH_WAYS(EvlCache);
class EvlErrors : public evl_both_ways {};
EVL_BOTH_WAYS(EvlErrors);

// Arithmetic with + - * / gives a float even for two ints, except that + joins text as soon as one
// side is a string. Strings are read by their leading number, so '12abc' counts as 12 and 'abc' as
// 0, and a vector counts as its length: two elements minus 1 is 1. Negating a string gives int 0
// whatever it holds, and "not" looks at the integer reading, so 0.5 counts as false.
TEST_P(EvlOperators, TableOfReadings) {
    using add = evl_expr_binary_add;
    using sub = evl_expr_binary_sub;
    using mul = evl_expr_binary_mul;
    using dv = evl_expr_binary_div;
    using rem = evl_expr_binary_rem;
    using shl = evl_expr_binary_shl;
    using shr = evl_expr_binary_shr;
    // Remainder works on unsigned 32-bit values: -1 becomes 4294967295, whose remainder by 10 is
    // 5, and 7 % -2 divides by 4294967294 and leaves 7. A zero divisor gives back the left side.
    // Shift counts wrap at 32, so 1 << 33 is 1 << 1 = 2, and a right shift keeps the sign. The 0/0
    // rows rely on NaN being unequal to everything, itself included.
    const op_case cases[] = {
        {"1 + 2", [] { return op<add>(num(1), num(2)); }, anyval_type_float, "3"},
        {"1 + '2'", [] { return op<add>(num(1), str("2")); }, anyval_type_string, "12"},
        {"'a' + 1.5", [] { return op<add>(str("a"), flt(1.5)); }, anyval_type_string, "a1.5"},
        {"7 / 2", [] { return op<dv>(num(7), num(2)); }, anyval_type_float, "3.5"},
        {"1 / 0", [] { return op<dv>(num(1), num(0)); }, anyval_type_float, "1.#INF"},
        {"-1 / 0", [] { return op<dv>(num(-1), num(0)); }, anyval_type_float, "-1.#INF"},
        {"'12abc' - 2", [] { return op<sub>(str("12abc"), num(2)); }, anyval_type_float, "10"},
        {"'abc' * 3", [] { return op<mul>(str("abc"), num(3)); }, anyval_type_float, "0"},
        {"7 % 0", [] { return op<rem>(num(7), num(0)); }, anyval_type_int, "7"},
        {"-1 % 10", [] { return op<rem>(num(-1), num(10)); }, anyval_type_int, "5"},
        {"-7 % 2", [] { return op<rem>(num(-7), num(2)); }, anyval_type_int, "1"},
        {"7 % -2", [] { return op<rem>(num(7), num(-2)); }, anyval_type_int, "7"},
        {"7 % 'x'", [] { return op<rem>(num(7), str("x")); }, anyval_type_int, "7"},
        {"1 << 33", [] { return op<shl>(num(1), num(33)); }, anyval_type_int, "2"},
        {"1 << 31", [] { return op<shl>(num(1), num(31)); }, anyval_type_int, "-2147483648"},
        {"-1 << 4", [] { return op<shl>(num(-1), num(4)); }, anyval_type_int, "-16"},
        {"-8 >> 1", [] { return op<shr>(num(-8), num(1)); }, anyval_type_int, "-4"},
        {"-1 >> 40", [] { return op<shr>(num(-1), num(40)); }, anyval_type_int, "-1"},
        {"12 & 10", [] { return op<evl_expr_binary_and>(num(12), num(10)); }, anyval_type_int, "8"},
        {"12 | 'x'", [] { return op<evl_expr_binary_or>(num(12), str("x")); }, anyval_type_int, "12"},
        {"12 ^ 10", [] { return op<evl_expr_binary_xor>(num(12), num(10)); }, anyval_type_int, "6"},
        {"~'abc'", [] { return op<evl_expr_unary_inv>(str("abc")); }, anyval_type_int, "-1"},
        {"not 'abc'", [] { return op<evl_expr_unary_lnot>(str("abc")); }, anyval_type_int, "1"},
        {"not 0.5", [] { return op<evl_expr_unary_lnot>(flt(0.5)); }, anyval_type_int, "1"},
        {"not 3", [] { return op<evl_expr_unary_lnot>(num(3)); }, anyval_type_int, "0"},
        {"-'1.5'", [] { return op<evl_expr_unary_neg>(str("1.5")); }, anyval_type_int, "0"},
        {"-x (float)", [] { return op<evl_expr_unary_neg>(flt(2.5)); }, anyval_type_float, "-2.5"},
        {"-(-2147483648)", [] { return op<evl_expr_unary_neg>(num(INT32_MIN)); }, anyval_type_int, "-2147483648"},
        {"2147483647 + 1", [] { return op<add>(num(INT32_MAX), num(1)); }, anyval_type_float, "2.14748e+009"},
        {"vector - 1", [] { return op<sub>(evl_expr_constant::make(vec({nullptr, nullptr})), num(1)); },
         anyval_type_float, "1"},
        // Comparisons: two strings by bytes, anything else by number readings.
        {"'abc' == 0", [] { return op<evl_expr_compare_eq>(str("abc"), num(0)); }, anyval_type_int, "1"},
        {"'10' < '9'", [] { return op<evl_expr_compare_lt>(str("10"), str("9")); }, anyval_type_int, "1"},
        {"'10' < 9", [] { return op<evl_expr_compare_lt>(str("10"), num(9)); }, anyval_type_int, "0"},
        {"'ab' <= 'abc'", [] { return op<evl_expr_compare_le>(str("ab"), str("abc")); }, anyval_type_int, "1"},
        {"'\\xff' > 'a'", [] { return op<evl_expr_compare_gt>(str("\xff"), str("a")); }, anyval_type_int, "1"},
        {"'a' != 'a'", [] { return op<evl_expr_compare_ne>(str("a"), str("a")); }, anyval_type_int, "0"},
        {"2 >= 2.0", [] { return op<evl_expr_compare_ge>(num(2), flt(2.0)); }, anyval_type_int, "1"},
        {"0/0 == 0/0", [] { return op<evl_expr_compare_eq>(op<dv>(num(0), num(0)), op<dv>(num(0), num(0))); },
         anyval_type_int, "0"},
        {"0/0 != 1", [] { return op<evl_expr_compare_ne>(op<dv>(num(0), num(0)), num(1)); }, anyval_type_int, "1"},
        {"2 and 3", [] { return op<evl_expr_binary_land>(num(2), num(3)); }, anyval_type_int, "1"},
        {"0 or 'x'", [] { return op<evl_expr_binary_lor>(num(0), str("x")); }, anyval_type_int, "0"},
    };
    for (const auto& c : cases) {
        outcome o = eval_tree(c.tree());
        // Stops the table at the first failed evaluation, because the checks below need a value to
        // look at.
        ASSERT_TRUE(o.ok) << c.what << ": " << o.error;
        EXPECT_EQ(anyval_type_of(o.value), c.type) << c.what;
        EXPECT_EQ(o.text(), c.text) << c.what;
    }
}

// The sequence yields its last item, the read of x. It is still 5 only if neither right operand
// ran, since either assignment would have left 1.
TEST_P(EvlOperators, LogicalOperatorsShortCircuit) {
    cell x = new_cell();
    // 0 and (x = 1); 1 or (x = 1); x
    outcome o = eval_tree(seq({set(x, num(5)), op<evl_expr_binary_land>(num(0), set(x, num(1))),
                               op<evl_expr_binary_lor>(num(1), set(x, num(1))), rd(x)}));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.text(), "5");
}

// Reading a string element gives the byte as an unsigned number, so "\xe9" gives 233 and not a
// negative value. An index of 'x' is read as 0, an empty vector slot reads as 0, and an index out
// of range or a holder that is neither string nor vector gives #INDEX#. A failed run reports its
// error through text(), so errors and values share one column.
TEST_P(EvlIndex, ReadsOfStringsAndVectors) {
    struct index_case {
        anyval holder;
        node index;
        const char* text;
    };
    const index_case cases[] = {
        {anyval_make_string("AB"), num(1), "66"},
        {anyval_make_string("AB"), num(2), "#INDEX#"},
        {anyval_make_string("AB"), num(-1), "#INDEX#"},
        {anyval_make_string("AB"), str("x"), "65"},
        {anyval_make_string("\xe9"), num(0), "233"},
        {anyval_make_int(5), num(0), "#INDEX#"},
        {vec({anyval_make_string("a"), nullptr}), num(1), "0"},
        {vec({anyval_make_string("a"), nullptr}), num(0), "a"},
        {vec({}), num(0), "#INDEX#"},
    };
    for (const auto& c : cases) {
        cell s = new_cell();
        s->value = c.holder;
        outcome o = eval_tree(at(rd(s), c.index));
        EXPECT_EQ(o.text(), c.text);
    }
    // A vector element read is the element itself, not a copy.
    cell v = new_cell();
    anyval elem = anyval_make_string("shared");
    v->value = vec({elem});
    outcome o = eval_tree(at(rd(v), num(0)));
    EXPECT_EQ(o.value.get(), elem.get());
}

TEST_P(EvlAssign, ElementAssignmentGrowsAndIsSeenByEveryHolder) {
    cell v = new_cell(), s = new_cell(), b = new_cell();
    // These handles keep hold of the same objects as the cells. The checks below look through
    // them, which shows that the assignment changed the shared object and did not swap in a new
    // one.
    anyval list = vec({anyval_make_int(9)});
    anyval text = anyval_make_string("ab");
    v->value = list;
    s->value = text;
    // Writing index 3 of a one-element vector grows it to four; the skipped slots 1 and 2 read as
    // 0.
    outcome o = eval_tree(set_at(v, num(3), num(7)));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.value.get(), list.get());  // the whole vector is the value
    ASSERT_EQ(list->get_vector()->size(), 4u);
    const char* want[] = {"9", "0", "0", "7"};
    for (int i = 0; i < 4; ++i) {
        std::string t;
        (*list->get_vector())[static_cast<std::size_t>(i)]->to_text(t);
        EXPECT_EQ(t, want[i]);
    }

    ASSERT_TRUE(eval_tree(set_at(s, num(3), num(67))).ok);
    // 67 is stored as the byte 'C' and the gap at index 2 becomes a zero byte. The explicit length
    // 4 is needed, because a string built from the literal alone would end at that zero.
    EXPECT_EQ(*text->get_string(), std::string("ab\0C", 4));
    // A string element holds one byte, so "xyz" stores its first character and an empty string
    // stores '?'. Numbers are cut to an integer and then to the low byte: 65.9 gives 65 and 0x141
    // gives 0x41, both 'A'. Together the four writes give "x?AA".
    ASSERT_TRUE(eval_tree(set_at(s, num(0), str("xyz"))).ok);
    ASSERT_TRUE(eval_tree(set_at(s, num(1), str(""))).ok);
    ASSERT_TRUE(eval_tree(set_at(s, num(2), flt(65.9))).ok);
    ASSERT_TRUE(eval_tree(set_at(s, num(3), num(0x141))).ok);
    EXPECT_EQ(*text->get_string(), "x?AA");

    // b = a; b[0] = 5 changes a's vector too; b = 5 afterwards leaves a alone.
    outcome shared = eval_tree(seq({set(b, rd(v)), set_at(b, num(0), num(5)), set(b, num(1)), at(rd(v), num(0))}));
    EXPECT_EQ(shared.text(), "5");
}

// Assignment is stricter than reading about the index: a string that would read as 0 is refused
// here. An unset variable and an int cannot be indexed for writing either.
TEST_P(EvlAssign, ElementAssignmentErrors) {
    cell none = new_cell(), n = new_cell(), v = new_cell();
    n->value = anyval_make_int(3);
    v->value = vec({});
    EXPECT_EQ(eval_tree(set_at(none, num(0), num(1))).text(), "#INDEX#");
    EXPECT_EQ(eval_tree(set_at(v, num(-1), num(1))).text(), "#INDEX#");
    EXPECT_EQ(eval_tree(set_at(v, str("a"), num(1))).text(), "#INDEX#");
    EXPECT_EQ(eval_tree(set_at(n, num(0), num(1))).text(), "#INDEX#");
    // The refused writes must leave the vector as it was, without growing it first.
    EXPECT_TRUE(v->value->get_vector()->empty());
}

TEST_P(EvlAssign, GrowthPastTheCapFails) {
    cell v = new_cell(), s = new_cell();
    v->value = vec({});
    s->value = anyval_make_string("");
    // Far past the default: would otherwise allocate gigabytes.
    EXPECT_EQ(eval_tree(set_at(v, num(2000000000), num(1))).text(), "#INDEX#");
    EXPECT_EQ(eval_tree(set_at(s, num(2000000000), num(1))).text(), "#INDEX#");
    // The cap is a global setting that outlives this test, so the old value is put back at the
    // end. The checks in between are EXPECT and not ASSERT, because an early return would skip
    // that.
    const std::size_t old = evl_element_cap();
    evl_set_element_cap(10);
    // The cap counts elements, not indexes: with a cap of 10, index 9 is the last one allowed and
    // grows the vector to exactly 10.
    EXPECT_EQ(eval_tree(set_at(v, num(10), num(1))).text(), "#INDEX#");
    EXPECT_TRUE(eval_tree(set_at(v, num(9), num(1))).ok);
    EXPECT_EQ(v->value->get_vector()->size(), 10u);
    EXPECT_EQ(eval_tree(set_at(s, num(10), num(1))).text(), "#INDEX#");
    // Below the present size nothing grows, so the cap does not apply.
    evl_set_element_cap(4);
    EXPECT_TRUE(eval_tree(set_at(v, num(8), num(2))).ok);
    EXPECT_EQ(text_of((*v->value->get_vector())[8]), "2");
    evl_set_element_cap(old);
}

TEST_P(EvlVariables, ReadsDeclarationsAndMissingValues) {
    cell x = new_cell();
    EXPECT_EQ(eval_tree(rd(x)).text(), "#NVAL#");
    // A declaration without value resets the variable every time it runs.
    cell i = new_cell();
    // After the declaration i reads as 0, so i + 1 gives 1 in every run. Without the reset the
    // second run would give 2.
    auto f = function("T", seq({decl(i), set(i, op<evl_expr_binary_add>(rd(i), num(1))), rd(i)}));
    EXPECT_EQ(run(f.get()).text(), "1");
    // Drops the cached results, so that the second run really evaluates the declaration again
    // instead of handing back the stored 1.
    evl_invalidate_chain(f->body.get());
    EXPECT_EQ(run(f.get()).text(), "1");
}

TEST_P(EvlStatements, IfLoopsBreakContinueReturn) {
    cell x = new_cell(), i = new_cell(), j = new_cell(), s = new_cell();
    using add = evl_expr_binary_add;
    // if 0 then (x = 1): 0, and the branch not taken does not run.
    outcome o = eval_tree(seq({set(x, num(5)), if_(num(0), set(x, num(1)))}));
    // An "if" whose condition is false and that has no other branch gives 0 as its value.
    EXPECT_EQ(o.text(), "0");
    EXPECT_EQ(text_of(x->value), "5");

    // A loop gives 0; while 0 never runs its body.
    EXPECT_EQ(eval_tree(seq({set(x, num(1)), while_(num(0), set(x, num(2))), rd(x)})).text(), "1");
    EXPECT_EQ(eval_tree(while_(num(0), num(1))).text(), "0");

    // s = 0; for i = 1 to 10 do (if i % 2 then continue; s = s + i): continue runs the step.
    node body = seq({if_(op<evl_expr_binary_rem>(rd(i), num(2)), cont()), set(s, op<add>(rd(s), rd(i)))});
    // Odd values of i skip the addition, so the sum is 2 + 4 + 6 + 8 + 10 = 30. If continue
    // skipped the step as well, i would stay at 1 and the loop would not end.
    EXPECT_EQ(eval_tree(seq({set(s, num(0)), for_(i, num(1), num(10), body), rd(s)})).text(), "30");
    // The loop variable: int 1 in the first pass, float 4 when the loop ends.
    EXPECT_EQ(anyval_type_of(i->value), anyval_type_float);
    // The loop stops at the first value past the limit, and i keeps that value afterwards.
    EXPECT_EQ(text_of(i->value), "11");

    // break leaves only the innermost loop: 3 outer passes, 2 inner passes each.
    node inner = for_(j, num(1), num(5), seq({if_(op<evl_expr_compare_gt>(rd(j), num(2)), brk()),
                                                 set(s, op<add>(rd(s), num(1)))}));
    // In each inner loop j = 1 and j = 2 add one and j = 3 breaks, so three outer passes give 3 *
    // 2 = 6. A break that left both loops would give 2.
    EXPECT_EQ(eval_tree(seq({set(s, num(0)), for_(i, num(1), num(3), inner), rd(s)})).text(), "6");

    // A return inside nested loops ends the text; what follows never runs.
    node deep = for_(i, num(1), num(3), for_(j, num(1), num(3),
                                             if_(op<evl_expr_compare_eq>(rd(j), num(2)),
                                                 ret(op<add>(str("r"), rd(i))))));
    // With i = 1 the inner loop reaches j = 2 and returns "r" + 1. The later assignment of 99 is
    // not run, so x keeps the 0 set at the start.
    outcome r = eval_tree(seq({set(x, num(0)), deep, set(x, num(99)), rd(x)}));
    EXPECT_EQ(r.text(), "r1");
    EXPECT_EQ(text_of(x->value), "0");
}

TEST_P(EvlCache, UnchangedRootIsNotEvaluatedAgain) {
    cell x = new_cell();
    x->value = anyval_make_int(2);
    // The test keeps its own handle on this inner node to look at its cached flag later.
    node product = op<evl_expr_binary_mul>(rd(x), num(3));
    auto f = function("T", seq({op<evl_expr_binary_add>(product, num(0))}));
    outcome first = run(f.get());
    ASSERT_EQ(first.text(), "6");
    outcome again = run(f.get());
    // Comparing pointers and not texts shows that the second run returned the stored value object;
    // a new evaluation could give an equal "6" in another object.
    EXPECT_EQ(again.value.get(), first.value.get());
    // A new value of x reaches the root through its readers.
    x->value = anyval_make_int(5);
    // Writing x->value directly bypasses the assignment node, so the readers must be told by hand.
    // The call clears the cached mark of the product and of the body above it, and the next run
    // then computes 5 * 3 + 0 = 15.
    x->invalidate_readers();
    EXPECT_FALSE(product->cached);
    EXPECT_FALSE(f->body->cached);
    EXPECT_EQ(run(f.get()).text(), "15");
}

// Operands are evaluated from left to right and the first failure stays the result. An empty child
// slot is reported as #BADFN# when evaluation reaches it.
TEST_P(EvlErrors, FirstErrorWinsAndBaseTexts) {
    cell missing = new_cell();
    cell v = new_cell();
    v->value = vec({});
    // The read of v[3] fails first; the later #NVAL# never replaces it.
    outcome o = eval_tree(op<evl_expr_binary_add>(at(rd(v), num(3)), rd(missing)));
    EXPECT_EQ(o.text(), "#INDEX#");
    // A slot that was never filled.
    EXPECT_EQ(eval_tree(op<evl_expr_binary_add>(num(1), nullptr)).text(), "#BADFN#");
    EXPECT_EQ(eval_tree(if_(num(1), nullptr)).text(), "#BADFN#");
}

TEST(EvlTree, DeepTreesReleaseWithoutRecursion) {
    node top = num(1);
    // Once top is reassigned, the previous node is held only by its new parent, so the last handle
    // owns the whole chain and dropping it releases all 200,001 nodes.
    for (int k = 0; k < 200000; ++k) top = op<evl_expr_unary_neg>(top);
    top.reset();  // would overflow the stack if released recursively
    SUCCEED();
}

TEST(EvlTree, TreesAsDeepAsTheCompilerAllowsEvaluate) {
    // 1 + 1 + ... + 1 as a left chain of 10,000 operators, the deepest tree a text compiles to.
    node chain = num(1);
    for (int k = 0; k < 10000; ++k) chain = op<evl_expr_binary_add>(chain, num(1));
    auto f = evl_user_function::make();
    f->set_body(chain);
    // The chain holds 10,001 ones joined by 10,000 operators, so a sum of 10001 shows that no
    // level was lost.
    EXPECT_EQ(run(f.get()).text(), "10001");
}

// A child points back to its parent without keeping it alive, so a dying parent has to clear that
// pointer in children that others still hold. Otherwise invalidate_readers would follow it from
// the reader into freed memory.
TEST(EvlTree, ChildOutlivingParentForgetsIt) {
    cell x = new_cell();
    node read = rd(x);
    {
        node parent = op<evl_expr_unary_neg>(read);
        EXPECT_EQ(read->parent, parent.get());
    }
    EXPECT_EQ(read->parent, nullptr);
    x->invalidate_readers();  // must not touch the freed parent
    // Replacing a slot detaches the old child, and setting the same child again keeps it attached.
    auto holder = evl_expr_for::make();
    holder->set_child(3, read);
    // Setting the same child again must not end with the detaching of the old child, which is this
    // very node and would lose its parent.
    holder->set_child(3, read);
    EXPECT_EQ(read->parent, holder.get());
    holder->set_child(3, num(0));
    EXPECT_EQ(read->parent, nullptr);
    // The read node registers with its variable once, however often it changes parents, and leaves
    // the reader list when it is destroyed.
    EXPECT_EQ(x->readers.size(), 1u);
    read.reset();
    EXPECT_TRUE(x->readers.empty());
}
