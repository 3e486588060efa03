/*
 * Runs the built-in functions for logic, general use, math, statistics, time and formatting, and
 * compares what a page would show. Most cases build an expression tree by hand with C, L and the
 * evl_tree helpers, then pass it to page, which binds the calls, runs the function and releases
 * the bindings. Results are mostly compared as text, where an error appears as its own message;
 * where text hides a difference, the tests look at the type, the exact number or the object
 * itself. Some checks skip the tree and use the library tables directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"
#include "lang/xfn_math.h"
#include "lang/xfn_stat.h"
#include "tests/lang/evl_both_ways.h"
#include "tests/lang/evl_tree_util.h"
#include "tests/support/time_zone.h"
#include "tests/tools/standalone_binding.h"

using namespace evl_tree;

namespace {

// What a page shows for the expression, its calls bound as the template processor binds them.
outcome page(node tree) {
    auto f = function("T", std::move(tree));
    std::vector<evl_xfn_binding> made;
    // Binding has to come before run, since it is what ties each call name to a library function.
    // A name that no library knows still runs and shows as an error such as #UNK:inv:#.
    bind_like_processor(f.get(), nullptr, {}, made);
    outcome shown = run(f.get());
    // The bindings are in use while the function runs, so they are released only after the outcome
    // has been taken.
    release_bindings(made);
    return shown;
}

// Builds a call by name without checking it, so wrong argument counts and unknown names reach the
// library code just as a page would send them.
node C(const char* name, std::initializer_list<node> args = {}) { return call(name, args); }
node L(std::initializer_list<node> args = {}) { return call("LIST", args); }

// One row of a table. The expression is only a label for failure messages and is never parsed; the
// tree beside it is what runs, so the two must be kept in step by hand.
struct page_case {
    const char* expression;
    // A factory and not a finished node, because page takes the tree over by move. It also lets a
    // row capture cells or a time from the enclosing test.
    std::function<node()> tree;
    const char* text;
};

// Takes the half-open range from begin to end. Errors and values are compared alike through
// text(), so a row that expects an error simply gives its message. A mismatch does not stop the
// remaining rows.
void run_table(const page_case* begin, const page_case* end) {
    for (const page_case* c = begin; c != end; ++c) EXPECT_EQ(page(c->tree()).text(), c->text) << c->expression;
}

}  // namespace

// These three fixtures carry parameters, so the logic, general and math tests run once for each
// parameter value. The statistics, time, format and table tests further down are plain tests and
// run once.
class XfnLogic : public evl_both_ways {};
EVL_BOTH_WAYS(XfnLogic);
class XfnGeneral : public evl_both_ways {};
EVL_BOTH_WAYS(XfnGeneral);
class XfnMath : public evl_both_ways {};
EVL_BOTH_WAYS(XfnMath);

// IF takes exactly five arguments: left value, condition, right value, and the two results. The
// condition may be an operator text or a number code; the code -1, an unknown operator and an
// empty text all give #IF():COND#. The bit functions take exactly two arguments and INV takes one,
// with different error texts for each group.
TEST_P(XfnLogic, IfAndBitFunctions) {
    cell v = new_cell();
    v->value = vec({anyval_make_int(1)});
    // Two strings compare as text, so '10' < '9' holds because '1' sorts before '9'. With a number
    // on one side the comparison is numeric, and '10' < 9 fails. A text that is no number does not
    // count as 0 here: 'abc' against 0 satisfies only "not equal". In the bit functions it does
    // count as 0, so AND('abc', 1) is 0. Shift counts wrap at 32, so SHL(1, 33) shifts by 1 and
    // gives 2, and SHR keeps the sign, so -8 becomes -4.
    const page_case cases[] = {
        {"IF(1, '=', 1, 'yes', 'no')", [] { return C("IF", {num(1), str("="), num(1), str("yes"), str("no")}); }, "yes"},
        {"IF(1, '<>', 1, 'yes', 'no')", [] { return C("IF", {num(1), str("<>"), num(1), str("yes"), str("no")}); }, "no"},
        {"IF(1, '!=', 2, 'yes', 'no')", [] { return C("IF", {num(1), str("!="), num(2), str("yes"), str("no")}); }, "yes"},
        {"IF(2, '>=', 2, 'y', 'n')", [] { return C("IF", {num(2), str(">="), num(2), str("y"), str("n")}); }, "y"},
        {"IF(1, '<', 2, 'y', 'n')", [] { return C("IF", {num(1), str("<"), num(2), str("y"), str("n")}); }, "y"},
        {"IF(2, 3, 1, 'yes', 'no')", [] { return C("IF", {num(2), num(3), num(1), str("yes"), str("no")}); }, "yes"},
        {"IF(1, 6, 1, 'yes', 'no')", [] { return C("IF", {num(1), num(6), num(1), str("yes"), str("no")}); }, "no"},
        {"IF(1, -1, 1, 'yes', 'no')", [] { return C("IF", {num(1), num(-1), num(1), str("yes"), str("no")}); },
         "#IF():COND#"},
        {"IF(1, '~', 1, 'yes', 'no')", [] { return C("IF", {num(1), str("~"), num(1), str("yes"), str("no")}); },
         "#IF():COND#"},
        {"IF(1, '', 1, 1, 2)", [] { return C("IF", {num(1), str(""), num(1), num(1), num(2)}); }, "#IF():COND#"},
        {"IF('abc', '<', 'abd', 1, 2)", [] { return C("IF", {str("abc"), str("<"), str("abd"), num(1), num(2)}); }, "1"},
        {"IF('10', '<', '9', 1, 2)", [] { return C("IF", {str("10"), str("<"), str("9"), num(1), num(2)}); }, "1"},
        {"IF('10', '<', 9, 1, 2)", [] { return C("IF", {str("10"), str("<"), num(9), num(1), num(2)}); }, "2"},
        {"IF('abc', '=', 0, 1, 2)", [] { return C("IF", {str("abc"), str("="), num(0), num(1), num(2)}); }, "2"},
        {"IF('abc', '<>', 0, 1, 2)", [] { return C("IF", {str("abc"), str("<>"), num(0), num(1), num(2)}); }, "1"},
        {"IF('abc', '>=', 0, 1, 2)", [] { return C("IF", {str("abc"), str(">="), num(0), num(1), num(2)}); }, "2"},
        // A NaN cannot be compared: only "not equal" holds, never "greater".
        {"IF(0/0, '>', 1, 1, 2)",
         [] { return C("IF", {op<evl_expr_binary_div>(num(0), num(0)), str(">"), num(1), num(1), num(2)}); }, "2"},
        {"IF(0/0, '=', 0/0, 1, 2)",
         [] {
             // Both sides are NaN, which does not equal even itself, so the second result, 2, is
             // chosen.
             return C("IF", {op<evl_expr_binary_div>(num(0), num(0)), str("="), op<evl_expr_binary_div>(num(0), num(0)),
                             num(1), num(2)});
         },
         "2"},
        {"IF(0/0, '!', 1, 1, 2)",
         [] { return C("IF", {op<evl_expr_binary_div>(num(0), num(0)), str("!"), num(1), num(1), num(2)}); }, "1"},
        {"IF(1, '=', 1, 2, 3, 4)", [] { return C("IF", {num(1), str("="), num(1), num(2), num(3), num(4)}); },
         "#IF():ARGS#"},
        {"IF(1, '=', 1, 2)", [] { return C("IF", {num(1), str("="), num(1), num(2)}); }, "#IF():ARGS#"},
        {"AND(12, 10)", [] { return C("AND", {num(12), num(10)}); }, "8"},
        {"OR(12, 10)", [] { return C("OR", {num(12), num(10)}); }, "14"},
        {"XOR(12, 10)", [] { return C("XOR", {num(12), num(10)}); }, "6"},
        {"INV(0)", [] { return C("INV", {num(0)}); }, "-1"},
        {"SHL(1, 33)", [] { return C("SHL", {num(1), num(33)}); }, "2"},
        {"SHL(1, 31)", [] { return C("SHL", {num(1), num(31)}); }, "-2147483648"},
        {"SHR(-8, 1)", [] { return C("SHR", {num(-8), num(1)}); }, "-4"},
        {"SHR(-1, 31)", [] { return C("SHR", {num(-1), num(31)}); }, "-1"},
        {"AND('abc', 1)", [] { return C("AND", {str("abc"), num(1)}); }, "0"},
        {"AND(1)", [] { return C("AND", {num(1)}); }, "#BITW():ARGS#"},
        {"SHR(1, 2, 3)", [] { return C("SHR", {num(1), num(2), num(3)}); }, "#BITW():ARGS#"},
        {"INV(1, 2)", [] { return C("INV", {num(1), num(2)}); }, "#INV():ARGS#"},
        {"inv(1)", [] { return C("inv", {num(1)}); }, "#UNK:inv:#"},
    };
    run_table(std::begin(cases), std::end(cases));
    // The chosen argument is handed back itself.
    outcome o = page(C("IF", {num(1), str("="), num(1), rd(v), num(0)}));
    // Compares addresses, not contents: an equal copy of the list would fail here.
    EXPECT_EQ(o.value.get(), v->value.get());
}

// Conversions are strict about text but quiet about failure: INT('12abc') is 0, not 12, and raises
// no error. INT cuts toward zero, so -2.9 gives -2, whereas FLOOR in the math table goes down. CHR
// uses only the low byte, so 321 - 256 = 65 gives 'A', and 0 gives an empty text. ISINT and its
// relatives judge the first argument and answer 0 when there is none.
TEST_P(XfnGeneral, TypesListsAndStrings) {
    // RANGE gives the position, counted from 1, of the last bound that is not above the value, or
    // 0 if there is none. For 15 against 30, 10 that is position 2, so unsorted bounds still get
    // an answer. FIND counts from 0, looks inside lists and returns the first match. The type of
    // the sought value decides how it compares: the number 2 matches the text '2', but the text
    // '2' does not match the number 2.
    const page_case cases[] = {
        {"SIZE('abc')", [] { return C("SIZE", {str("abc")}); }, "3"},
        {"SIZE(LIST(1, 2))", [] { return C("SIZE", {L({num(1), num(2)})}); }, "2"},
        {"SIZE(5)", [] { return C("SIZE", {num(5)}); }, "#SIZE#"},
        {"SIZE()", [] { return C("SIZE"); }, "#SIZE#"},
        {"SIZE('a', 'b')", [] { return C("SIZE", {str("a"), str("b")}); }, "#SIZE#"},
        {"SIZE(LIST())", [] { return C("SIZE", {L()}); }, "0"},
        {"SIZE(LIST(1, LIST()))", [] { return C("SIZE", {L({num(1), L()})}); }, "2"},
        {"INT(2.9)", [] { return C("INT", {flt(2.9)}); }, "2"},
        {"INT(-2.9)", [] { return C("INT", {flt(-2.9)}); }, "-2"},
        {"INT('12')", [] { return C("INT", {str("12")}); }, "12"},
        {"INT('12abc')", [] { return C("INT", {str("12abc")}); }, "0"},
        {"INT()", [] { return C("INT"); }, "0"},
        {"NUM('1.5')", [] { return C("NUM", {str("1.5")}); }, "1.5"},
        {"NUM('abc')", [] { return C("NUM", {str("abc")}); }, "0"},
        {"NUM()", [] { return C("NUM"); }, "0"},
        {"STR(12)", [] { return C("STR", {num(12)}); }, "12"},
        {"STR()", [] { return C("STR"); }, ""},
        {"CHR(65)", [] { return C("CHR", {num(65)}); }, "A"},
        {"CHR(321)", [] { return C("CHR", {num(321)}); }, "A"},
        {"CHR(0)", [] { return C("CHR", {num(0)}); }, ""},
        {"CHR('x')", [] { return C("CHR", {str("x")}); }, ""},
        {"CHR()", [] { return C("CHR"); }, "#CHR:ARGS#"},
        {"CHR(1, 2)", [] { return C("CHR", {num(1), num(2)}); }, "#CHR:ARGS#"},
        {"ISNUM(1.5)", [] { return C("ISNUM", {flt(1.5)}); }, "1"},
        {"ISNUM('1.5')", [] { return C("ISNUM", {str("1.5")}); }, "0"},
        {"ISINT()", [] { return C("ISINT"); }, "0"},
        {"ISINT(1, 'x')", [] { return C("ISINT", {num(1), str("x")}); }, "1"},
        {"ISSTR('')", [] { return C("ISSTR", {str("")}); }, "1"},
        {"ISVEC(LIST())", [] { return C("ISVEC", {L()}); }, "1"},
        {"RANGE(15, 10, 20, 30)", [] { return C("RANGE", {num(15), num(10), num(20), num(30)}); }, "1"},
        {"RANGE(5, 10, 20)", [] { return C("RANGE", {num(5), num(10), num(20)}); }, "0"},
        {"RANGE(30, LIST(10, 20, 30))", [] { return C("RANGE", {num(30), L({num(10), num(20), num(30)})}); }, "3"},
        {"RANGE(15, 30, 10)", [] { return C("RANGE", {num(15), num(30), num(10)}); }, "2"},
        {"RANGE()", [] { return C("RANGE"); }, "#RANGE():ARGS#"},
        {"FIND('b', 'a', 'b', 'b')", [] { return C("FIND", {str("b"), str("a"), str("b"), str("b")}); }, "1"},
        {"FIND(2, LIST(1, 2), 2)", [] { return C("FIND", {num(2), L({num(1), num(2)}), num(2)}); }, "1"},
        {"FIND(2, '2')", [] { return C("FIND", {num(2), str("2")}); }, "0"},
        {"FIND('2', 2)", [] { return C("FIND", {str("2"), num(2)}); }, "-1"},
        {"FIND(5)", [] { return C("FIND", {num(5)}); }, "-1"},
        {"FIND()", [] { return C("FIND"); }, "#FIND():ARGS#"},
        {"MASK(0xF0, 4, 4)", [] { return C("MASK", {num(0xF0), num(4), num(4)}); }, "15"},
        {"MASK(-1, 28, 8)", [] { return C("MASK", {num(-1), num(28), num(8)}); }, "15"},
        {"MASK(5, 0, 0)", [] { return C("MASK", {num(5), num(0), num(0)}); }, "0"},
        {"MASK(5, 0, 32)", [] { return C("MASK", {num(5), num(0), num(32)}); }, "0"},
        {"MASK(-1, 0, -1)", [] { return C("MASK", {num(-1), num(0), num(-1)}); }, "2147483647"},
        {"MASK(1, 2)", [] { return C("MASK", {num(1), num(2)}); }, "#MASK():ARGS#"},
        {"MASK('x', 0, 1)", [] { return C("MASK", {str("x"), num(0), num(1)}); }, "#UNEXP:ERR#"},
        {"INSERT('ac', 'b', 1)", [] { return C("INSERT", {str("ac"), str("b"), num(1)}); }, "abc"},
        {"INSERT('ab', 67)", [] { return C("INSERT", {str("ab"), num(67)}); }, "abC"},
        {"INSERT('ab', 0)", [] { return C("INSERT", {str("ab"), num(0)}); }, "ab"},
        {"INSERT(5, 1)", [] { return C("INSERT", {num(5), num(1)}); }, "#INSERT:ARGS#"},
        {"INSERT(LIST())", [] { return C("INSERT", {L()}); }, "#INSERT#"},
        {"REMOVE('abcdef', 1)", [] { return C("REMOVE", {str("abcdef"), num(1)}); }, "acdef"},
        {"REMOVE('abcdef', 1, 2)", [] { return C("REMOVE", {str("abcdef"), num(1), num(2)}); }, "adef"},
        {"REMOVE('abcdef', 2, -1)", [] { return C("REMOVE", {str("abcdef"), num(2), num(-1)}); }, "ab"},
        {"REMOVE('abc', 10)", [] { return C("REMOVE", {str("abc"), num(10)}); }, "abc"},
        {"REMOVE('abc', 1, 2147483647)", [] { return C("REMOVE", {str("abc"), num(1), num(INT32_MAX)}); }, "a"},
        {"REMOVE(5, 1)", [] { return C("REMOVE", {num(5), num(1)}); }, "#REMOVE:ARGS#"},
        {"REMOVE('a')", [] { return C("REMOVE", {str("a")}); }, "#REMOVE#"},
        {"EXTRACT('abcdef', 2)", [] { return C("EXTRACT", {str("abcdef"), num(2)}); }, "cdef"},
        {"EXTRACT('abcdef', 2, 2)", [] { return C("EXTRACT", {str("abcdef"), num(2), num(2)}); }, "cd"},
        {"EXTRACT('abc', 5)", [] { return C("EXTRACT", {str("abc"), num(5)}); }, ""},
        // position + count past the largest integer must not wrap to a short span.
        {"EXTRACT('abcdef', 2, 2147483647)", [] { return C("EXTRACT", {str("abcdef"), num(2), num(INT32_MAX)}); },
         "cdef"},
        {"EXTRACT(5, 1)", [] { return C("EXTRACT", {num(5), num(1)}); }, "#EXTRACT#"},
        {"STRCMP('a', 'b')", [] { return C("STRCMP", {str("a"), str("b")}); }, "-1"},
        {"STRCMP('b', 'a')", [] { return C("STRCMP", {str("b"), str("a")}); }, "1"},
        {"STRCMP('a', 'a')", [] { return C("STRCMP", {str("a"), str("a")}); }, "0"},
        {"STRCMP('\\xe9', 'z')", [] { return C("STRCMP", {str("\xe9"), str("z")}); }, "1"},
        {"STRCMP('a', 1)", [] { return C("STRCMP", {str("a"), num(1)}); }, "#STRCMP:ARG#"},
        {"STRCMP('a')", [] { return C("STRCMP", {str("a")}); }, "#STRCMP#"},
        {"STRFIND('hello', 'l')", [] { return C("STRFIND", {str("hello"), str("l")}); }, "2"},
        {"STRFIND('hello', 'x')", [] { return C("STRFIND", {str("hello"), str("x")}); }, "-1"},
        {"STRFIND('hello', '')", [] { return C("STRFIND", {str("hello"), str("")}); }, "0"},
        {"STRFIND('a')", [] { return C("STRFIND", {str("a")}); }, "#STRFIND#"},
        {"STRFIND(1, 'a')", [] { return C("STRFIND", {num(1), str("a")}); }, "#STRFIND:ARG#"},
    };
    // MASK shifts right without sign and then keeps the given number of low bits: for -1, 28, 8
    // only four bits remain after the shift, which gives 15. The width wraps at 32, so 32 acts as
    // 0 and yields 0, while -1 acts as 31 and yields 2147483647. With no count REMOVE takes out
    // one character but EXTRACT runs to the end. A count of -1 makes REMOVE cut everything from
    // the position on. STRCMP orders bytes as unsigned, so 0xe9 sorts after 'z'.
    run_table(std::begin(cases), std::end(cases));
}

TEST_P(XfnGeneral, ListResultsShareElementsAndNeverChangeArguments) {
    cell v = new_cell();
    anyval shared = anyval_make_string("x");
    anyval original = vec({anyval_make_int(1), shared, anyval_make_int(3)});
    // The variable and original refer to the same list, so a function that altered its argument in
    // place would show up in the check of original after the loop.
    v->value = original;
    // Joins the element texts with commas, because the text of a list is only its element count.
    // That is also why the nested empty list in the first row appears as 0. The argument must be a
    // list, since get_vector is used without a check.
    auto elements = [](const anyval& x) {
        std::string out;
        for (const auto& e : *x->get_vector()) out += (e ? text_of(e) : "null") + ",";
        return out;
    };
    struct list_case {
        const char* expression;
        std::function<node()> tree;
        const char* elements;
    };
    // A list given to INSERT is spliced in element by element, not nested, and without a position
    // it goes to the end. Inserting an empty list leaves the contents as they were. A negative
    // position counts as 0: REMOVE(v, -5, 1) drops the first element.
    const list_case cases[] = {
        {"LIST(1, LIST())", [] { return L({num(1), L()}); }, "1,0,"},
        {"INSERT(LIST(1, 3), 2, 1)", [] { return C("INSERT", {L({num(1), num(3)}), num(2), num(1)}); }, "1,2,3,"},
        {"INSERT(LIST(1), LIST(2, 3))", [] { return C("INSERT", {L({num(1)}), L({num(2), num(3)})}); }, "1,2,3,"},
        {"INSERT(v, LIST(), 0)", [&] { return C("INSERT", {rd(v), L(), num(0)}); }, "1,x,3,"},
        {"REMOVE(v, 0)", [&] { return C("REMOVE", {rd(v), num(0)}); }, "x,3,"},
        {"REMOVE(v, -5, 1)", [&] { return C("REMOVE", {rd(v), num(-5), num(1)}); }, "x,3,"},
        {"EXTRACT(v, 1, 1)", [&] { return C("EXTRACT", {rd(v), num(1), num(1)}); }, "x,"},
    };
    for (const auto& c : cases) {
        outcome o = page(c.tree());
        ASSERT_TRUE(o.ok) << c.expression << ": " << o.error;
        // Has to be an ASSERT, because elements() would otherwise work on something that is not a
        // list.
        ASSERT_EQ(anyval_type_of(o.value), anyval_type_vector) << c.expression;
        EXPECT_EQ(elements(o.value), c.elements) << c.expression;
    }
    EXPECT_EQ(elements(original), "1,x,3,");
    outcome e = page(C("EXTRACT", {rd(v), num(1), num(1)}));
    // The extracted list is new, but its element must be the very object stored in v, not an equal
    // copy.
    EXPECT_EQ((*e.value->get_vector())[0].get(), shared.get());
    // NUM and STR hand back a fitting argument itself.
    cell n = new_cell();
    n->value = anyval_make_int(3);
    // An int already is a number, so NUM has nothing to convert and the same object comes back.
    EXPECT_EQ(page(C("NUM", {rd(n)})).value.get(), n->value.get());
    // A list is not a fitting argument for STR: it turns into the text of its element count, here
    // 3.
    EXPECT_EQ(page(C("STR", {rd(v)})).text(), "3");
}

TEST_P(XfnMath, TableOfResults) {
    // A list stands for its element count, so FLOOR(LIST(5, 6)) is 2. The negative of -2147483648
    // does not fit an int, and ABS returns the value unchanged. SQRT(-1) and LOG(0) are not errors
    // but show as NaN and infinity texts. Two error texts appear: three arguments give
    // #MATH():ARGS#, while a smaller wrong count or a text that is no number gives #UNEXP:ERR#.
    const page_case cases[] = {
        {"FLOOR(2.7)", [] { return C("FLOOR", {flt(2.7)}); }, "2"},
        {"FLOOR(-2.5)", [] { return C("FLOOR", {flt(-2.5)}); }, "-3"},
        {"CEIL(2.1)", [] { return C("CEIL", {flt(2.1)}); }, "3"},
        {"FLOOR('2.7')", [] { return C("FLOOR", {str("2.7")}); }, "2"},
        {"FLOOR(LIST(5, 6))", [] { return C("FLOOR", {L({num(5), num(6)})}); }, "2"},
        {"ABS(-3)", [] { return C("ABS", {num(-3)}); }, "3"},
        {"ABS(-2147483648)", [] { return C("ABS", {num(INT32_MIN)}); }, "-2147483648"},
        {"ABS(-2.5)", [] { return C("ABS", {flt(-2.5)}); }, "2.5"},
        {"SQRT(16)", [] { return C("SQRT", {num(16)}); }, "4"},
        {"SQRT(-1)", [] { return C("SQRT", {num(-1)}); }, "-1.#IND"},
        {"LOG(0)", [] { return C("LOG", {num(0)}); }, "-1.#INF"},
        {"LOG10(1000)", [] { return C("LOG10", {num(1000)}); }, "3"},
        {"POW(2, 10)", [] { return C("POW", {num(2), num(10)}); }, "1024"},
        {"POW(2)", [] { return C("POW", {num(2)}); }, "#UNEXP:ERR#"},
        {"EXP(0)", [] { return C("EXP", {num(0)}); }, "1"},
        {"COS(0)", [] { return C("COS", {num(0)}); }, "1"},
        {"PI(1)", [] { return C("PI", {num(1)}); }, "#UNEXP:ERR#"},
        {"FLOOR()", [] { return C("FLOOR"); }, "#UNEXP:ERR#"},
        {"FLOOR(1, 2)", [] { return C("FLOOR", {num(1), num(2)}); }, "#UNEXP:ERR#"},
        {"FLOOR('x')", [] { return C("FLOOR", {str("x")}); }, "#UNEXP:ERR#"},
        {"FLOOR(1, 2, 3)", [] { return C("FLOOR", {num(1), num(2), num(3)}); }, "#MATH():ARGS#"},
        {"ATAN()", [] { return C("ATAN"); }, "#UNEXP:ERR#"},
    };
    run_table(std::begin(cases), std::end(cases));
    struct exact_case {
        const char* expression;
        std::function<node()> tree;
        anyval_type type;
        double value;
    };
    // FLOOR and CEIL keep an int as an int and leave a float a float. EXP without an argument
    // gives e, though FLOOR and ATAN without one fail. ATAN with two arguments takes y and then x
    // and finds the quadrant from their signs: 1, -1 lies in the second, so the result is 3/4 of
    // pi and not -1/4.
    const exact_case exact[] = {
        {"FLOOR(2.7)", [] { return C("FLOOR", {flt(2.7)}); }, anyval_type_float, 2.0},
        {"FLOOR(3)", [] { return C("FLOOR", {num(3)}); }, anyval_type_int, 3},
        {"CEIL(LIST())", [] { return C("CEIL", {L()}); }, anyval_type_int, 0},
        {"PI()", [] { return C("PI"); }, anyval_type_float, 3.141592653589793},
        {"EXP()", [] { return C("EXP"); }, anyval_type_float, 2.718281828459045},
        {"ATAN(1)", [] { return C("ATAN", {num(1)}); }, anyval_type_float, M_PI / 4},
        {"ATAN(1, -1)", [] { return C("ATAN", {num(1), num(-1)}); }, anyval_type_float, 3 * M_PI / 4},
        {"ASIN(1)", [] { return C("ASIN", {num(1)}); }, anyval_type_float, M_PI / 2},
        {"ACOS(1)", [] { return C("ACOS", {num(1)}); }, anyval_type_float, 0.0},
    };
    for (const auto& c : exact) {
        outcome o = page(c.tree());
        ASSERT_TRUE(o.ok) << c.expression << ": " << o.error;
        EXPECT_EQ(anyval_type_of(o.value), c.type) << c.expression;
        double d = 0;
        o.value->get_double(d);
        // Allows a few units in the last place, since sums such as 3 * M_PI / 4 need not match to
        // the last bit.
        EXPECT_DOUBLE_EQ(d, c.value) << c.expression;
    }
}

namespace {

// A statistics value as the runtime's RNSTAT would answer it.
anyval stat_value(double count, double sum, double sum_sq, double max, double min, double tmax, double tmin) {
    evl_stat_value* s = evl_stat_value::create();
    s->acc = {count, sum, sum_sq, max, min, tmax, tmin};
    // The plain value is the count. It is what shows when the object is read as an ordinary
    // number, as happens to one inside a list.
    s->value = count;
    return anyval::adopt(s);
}

}  // namespace

TEST(XfnStat, SumsExtremesAndStatisticsValues) {
    cell a = new_cell(), b = new_cell(), empty = new_cell(), holes = new_cell();
    // The time of the maximum (1000) and that of the minimum (2000) differ on purpose, so that
    // mixing up MAX_T and MIN_T would be noticed.
    a->value = stat_value(2, 10, 52, 6, 4, 1000, 2000);  // the values 4 and 6
    b->value = stat_value(1, 9, 81, 9, 9, 3000, 3000);
    empty->value = anyval::adopt(evl_stat_value::create());
    // A null element adds nothing to the sum but still counts: AVG is (1 + 0 + 3) / 3 = 1.33333,
    // not 2.
    holes->value = vec({anyval_make_int(1), nullptr, anyval_make_int(3)});
    // DISP is the sum of squared deviations: for 1, 2, 3 it is 14 - 36 / 3 = 2. STDEV divides that
    // by count - 1 and STDEVN by count before the root, so 2 and 4 give the square root of 2 / 2 =
    // 1. A single value gives 0, not a division by zero. AVG of nothing is NaN, but MIN of nothing
    // is 0.
    const page_case cases[] = {
        {"SUM(1, 2, LIST(3, 4))", [] { return C("SUM", {num(1), num(2), L({num(3), num(4)})}); }, "10"},
        {"AVG(1, 2, 3)", [] { return C("AVG", {num(1), num(2), num(3)}); }, "2"},
        {"AVG()", [] { return C("AVG"); }, "-1.#IND"},
        {"DISP(1, 2, 3)", [] { return C("DISP", {num(1), num(2), num(3)}); }, "2"},
        {"STDEV(1, 2, 3)", [] { return C("STDEV", {num(1), num(2), num(3)}); }, "1"},
        {"STDEVN(2, 4)", [] { return C("STDEVN", {num(2), num(4)}); }, "1"},
        {"STDEV(5)", [] { return C("STDEV", {num(5)}); }, "0"},
        {"MAX(3, 7, 7)", [] { return C("MAX", {num(3), num(7), num(7)}); }, "7"},
        {"MIN()", [] { return C("MIN"); }, "0"},
        {"MAX_T()", [] { return C("MAX_T"); }, "0"},
        {"MAX_T(3, 7)", [] { return C("MAX_T", {num(3), num(7)}); }, "0"},
        {"SUM2(LIST(2, 'x'))", [] { return C("SUM2", {L({num(2), str("x")})}); }, "4"},
        {"AVG(v with a null element)", [&] { return C("AVG", {rd(holes)}); }, "1.33333"},
        {"MAX(a, b)", [&] { return C("MAX", {rd(a), rd(b)}); }, "9"},
        {"MAX_T(a, b)", [&] { return C("MAX_T", {rd(a), rd(b)}); }, "3000"},
        {"MIN_T(b, a)", [&] { return C("MIN_T", {rd(b), rd(a)}); }, "2000"},
        {"SUM(a, 5)", [&] { return C("SUM", {rd(a), num(5)}); }, "15"},
        {"AVG(5, a)", [&] { return C("AVG", {num(5), rd(a)}); }, "5"},
        // An empty statistics value merged later leaves the extremes alone.
        {"MAX(-3, empty)", [&] { return C("MAX", {num(-3), rd(empty)}); }, "-3"},
        {"MIN(3, empty)", [&] { return C("MIN", {num(3), rd(empty)}); }, "3"},
        {"MIN(empty, 3)", [&] { return C("MIN", {rd(empty), num(3)}); }, "3"},
        {"LIST(a) reads the count", [&] { return C("SUM", {L({rd(a), rd(b)})}); }, "3"},
    };
    // A statistics value passed directly is merged by its totals: SUM(a, 5) is 10 + 5, and AVG(5,
    // a) is 15 / 3 = 5. Inside a list only its count is read, so SUM(LIST(a, b)) is 2 + 1 = 3.
    // MAX_T follows whichever argument holds the largest value: b with 9 gives 3000. Plain numbers
    // carry the time 0.
    run_table(std::begin(cases), std::end(cases));
    // Equal values: rounding must not turn the deviation into a NaN.
    for (const char* fn : {"STDEV", "STDEVN", "DISP"}) {
        // The deviation comes from subtracting two nearly equal numbers, which can land slightly
        // below zero, and the root of that would be NaN.
        outcome o = page(C(fn, {flt(0.1), flt(0.1), flt(0.1)}));
        EXPECT_EQ(o.text(), "0") << fn;
    }
}

// RTIME cuts the time down to the start of the unit and then steps back by the count; DTIME steps
// back but leaves the smaller fields alone, dropping only the fraction of a second. A positive
// count goes into the past and a negative one into the future: RTIME(t, 'HR', -2) cuts 15:45:30 to
// 15:00 and moves it to 17:00. Weeks start on Sunday, so Wednesday the 10th goes back to the 7th.
// Unit names are case-sensitive.
TEST(XfnTime, MakeRoundStepAndFormatLocalTimes) {
    // Every expected local time below depends on this zone, so it has to stay in force until
    // run_table has finished.
    time_zone_scope tz(k_central_europe);
    // Wednesday 2004-03-10 15:45:30.250 local (UTC+1).
    const double t = 1078929930.25;
    // MKTIME needs only the year; left-out fields mean 1 January, midnight. Month 13 rolls over
    // into the next year, and the seventh argument is milliseconds, so 500 adds 0.5. Epoch seconds
    // need ten digits but text shows six, which is why several rows compare or subtract inside the
    // expression instead of reading the number.
    const page_case cases[] = {
        {"MKTIME(2004)", [] { return C("MKTIME", {num(2004)}); }, "1.07291e+009"},
        {"MKTIME(2004, 13, 1) = MKTIME(2005)",
         [] { return op<evl_expr_compare_eq>(C("MKTIME", {num(2004), num(13), num(1)}), C("MKTIME", {num(2005)})); }, "1"},
        {"MKTIME(2004,1,1,0,0,0,500) - MKTIME(2004)",
         [] {
             // The difference of the two times isolates the fraction, which would vanish in the
             // text of either one.
             return op<evl_expr_binary_sub>(C("MKTIME", {num(2004), num(1), num(1), num(0), num(0), num(0), num(500)}),
                                            C("MKTIME", {num(2004)}));
         },
         "0.5"},
        {"MKTIME()", [] { return C("MKTIME"); }, "#MKTIME:ARG#"},
        {"MKTIME('x')", [] { return C("MKTIME", {str("x")}); }, "#MKTIME:ARG#"},
        {"MKTIME(1960)", [] { return C("MKTIME", {num(1960)}); }, "#MKTIME:BAD_TIME#"},
        {"MKTIME(2100)", [] { return C("MKTIME", {num(2100)}); }, "#MKTIME:BAD_TIME#"},
        {"MKTIME(-2147483648)", [] { return C("MKTIME", {num(INT32_MIN)}); }, "#MKTIME:BAD_TIME#"},
        {"MKTIME(2004, -2147483648)", [] { return C("MKTIME", {num(2004), num(INT32_MIN)}); }, "#MKTIME:BAD_TIME#"},
        {"TIMESTR('%Y-%m-%d %H:%M:%S.%k', t)",
         [t] { return C("TIMESTR", {str("%Y-%m-%d %H:%M:%S.%k"), flt(t)}); }, "2004-03-10 15:45:30.250"},
        {"TIMESTR('%Y')", [] { return C("TIMESTR", {str("%Y")}); }, "#TIMESTR():ARGS"},
        {"TIMESTR(5, t)", [t] { return C("TIMESTR", {num(5), flt(t)}); }, "#TIMESTR():FMT#"},
        {"TIMESTR('%Y', -1)", [] { return C("TIMESTR", {str("%Y"), num(-1)}); }, "#TIMESTR():ERR#"},
        {"TIMESTR(long, t)", [t] { return C("TIMESTR", {str(std::string(1100, 'x')), flt(t)}); }, ""},
        {"RTIME(t, 'DAY')", [t] { return C("TIMESTR", {str("%Y-%m-%d %H:%M:%S"), C("RTIME", {flt(t), str("DAY")})}); },
         "2004-03-10 00:00:00"},
        {"RTIME(t, 'DAY', 1)",
         [t] { return C("TIMESTR", {str("%Y-%m-%d %H:%M"), C("RTIME", {flt(t), str("DAY"), num(1)})}); },
         "2004-03-09 00:00"},
        {"RTIME(t, 'WK')", [t] { return C("TIMESTR", {str("%a %Y-%m-%d %H:%M"), C("RTIME", {flt(t), str("WK")})}); },
         "Sun 2004-03-07 00:00"},
        {"RTIME(t, 'MON', 1)",
         [t] { return C("TIMESTR", {str("%Y-%m-%d %H:%M"), C("RTIME", {flt(t), str("MON"), num(1)})}); },
         "2004-02-01 00:00"},
        {"RTIME(t, 'YR')", [t] { return C("TIMESTR", {str("%Y-%m-%d %H:%M"), C("RTIME", {flt(t), str("YR")})}); },
         "2004-01-01 00:00"},
        {"RTIME(t, 'HR', -2)",
         [t] { return C("TIMESTR", {str("%H:%M:%S"), C("RTIME", {flt(t), str("HR"), num(-2)})}); }, "17:00:00"},
        {"DTIME(t, 'SEC')", [t] { return C("DTIME", {flt(t), str("SEC")}); }, "1.07893e+009"},
        {"DTIME(t, 'SEC') exact", [t] { return op<evl_expr_binary_sub>(C("DTIME", {flt(t), str("SEC")}), num(1078929930)); },
         "0"},
        {"DTIME(t, 'WK', 1)",
         [t] { return C("TIMESTR", {str("%Y-%m-%d %H:%M:%S"), C("DTIME", {flt(t), str("WK"), num(1)})}); },
         "2004-03-03 15:45:30"},
        // Across the spring change the fields move: 03:30 summer time minus two hours is 01:30 winter time.
        {"DTIME(2004-03-28 03:30, 'HR', 2)",
         [] { return C("TIMESTR", {str("%d %H:%M"), C("DTIME", {num(1080437400), str("HR"), num(2)})}); }, "28 01:30"},
        {"RTIME(t, 'day')", [t] { return C("RTIME", {flt(t), str("day")}); }, "#[RD]TIME:ERR#"},
        {"RTIME(t, 5)", [t] { return C("RTIME", {flt(t), num(5)}); }, "#[RD]TIME:ERR#"},
        {"RTIME(-1, 'DAY')", [] { return C("RTIME", {num(-1), str("DAY")}); }, "#BAD_TIME#"},
        {"RTIME(t, 'DAY', 'x')", [t] { return C("RTIME", {flt(t), str("DAY"), str("x")}); }, "#[RD]TIME:IDX#"},
        {"RTIME(t)", [t] { return C("RTIME", {flt(t)}); }, "#[RD]TIME:ARGS#"},
        {"DTIME(t, 'SEC', 1, 2)", [t] { return C("DTIME", {flt(t), str("SEC"), num(1), num(2)}); }, "#[RD]TIME:ARGS#"},
        // Counts at the ends of the integer range: no overflow, a plain failure.
        {"DTIME(t, 'WK', -2147483648)", [t] { return C("DTIME", {flt(t), str("WK"), num(INT32_MIN)}); },
         "#[RD]TIME:ERR#"},
        {"RTIME(t, 'YR', -2147483648)", [t] { return C("RTIME", {flt(t), str("YR"), num(INT32_MIN)}); },
         "#[RD]TIME:ERR#"},
        {"DTIME(t, 'SEC', -2147483647)", [t] { return C("DTIME", {flt(t), str("SEC"), num(-INT32_MAX)}); },
         "#[RD]TIME:ERR#"},
    };
    // In the row across the spring change, 03:30 summer time is 01:30 UTC. Two elapsed hours
    // earlier would be 00:30 winter time, but the hour field itself goes from 3 to 1, which gives
    // 01:30. In the last rows a count of -2147483648 has no positive counterpart in an int, so
    // code that simply negates it would overflow.
    run_table(std::begin(cases), std::end(cases));
}

// FORMAT takes exactly one format text and one value. The conversion decides how the value is
// read: the text '12' is fine for %d, while 'x' is an error and not 0.
TEST(XfnFormat, OneConversionOfOneValue) {
    const page_case cases[] = {
        {"FORMAT('%d', '12')", [] { return C("FORMAT", {str("%d"), str("12")}); }, "12"},
        {"FORMAT('%5.2f', 3.14159)", [] { return C("FORMAT", {str("%5.2f"), flt(3.14159)}); }, " 3.14"},
        {"FORMAT('%d', 'x')", [] { return C("FORMAT", {str("%d"), str("x")}); }, "#FORMAT():ERR#"},
        {"FORMAT('%d')", [] { return C("FORMAT", {str("%d")}); }, "#FORMAT():ARGS#"},
        {"FORMAT(1, 2)", [] { return C("FORMAT", {num(1), num(2)}); }, "#FORMAT():FMT#"},
        {"FORMAT('%s', 'a', 'b')", [] { return C("FORMAT", {str("%s"), str("a"), str("b")}); }, "#FORMAT():ARGS#"},
    };
    run_table(std::begin(cases), std::end(cases));
    // A null value only reaches a handler from outside a call node.
    std::string error;
    evl_call_frame frame;
    // The format is a proper string, so the check on the format passes and the null value is what
    // gets refused. The same frame serves both calls below.
    frame.args = vec({anyval_make_string("%d"), nullptr});
    frame.error = &error;
    evl_xfn_binding b;
    ASSERT_TRUE(xfn_general_library.lookup("FORMAT", 6, b));
    // The handler reports failure by returning false and writing its message through frame.error,
    // so both are checked.
    EXPECT_FALSE(b.ops->call(b.ctx, &frame));
    EXPECT_EQ(error, "#FORMAT():VAL");
    ASSERT_TRUE(xfn_general_library.lookup("TIMESTR", 7, b));
    EXPECT_FALSE(b.ops->call(b.ctx, &frame));
    EXPECT_EQ(error, "#TIMESTR():VAL#");
}

// Pins the order of the rows as well as their names. Adding a function means extending the array
// here, the expected count and the loop bound together.
TEST(XfnTables, RowsInOrderAndNoNameTwice) {
    const char* general[] = {"SIZE",  "LIST",   "INT",   "NUM",   "STR",    "CHR",     "ISINT",  "ISNUM",
                             "ISSTR", "ISVEC",  "RANGE", "FIND",  "MASK",   "FLOOR",   "CEIL",   "PI",
                             "ABS",   "SQRT",   "POW",   "LOG",   "LOG10",  "EXP",     "SIN",    "COS",
                             "TAN",   "ACOS",   "ASIN",  "ATAN",  "SUM",    "SUM2",    "AVG",    "DISP",
                             "STDEV", "STDEVN", "MAX",   "MIN",   "MAX_T",  "MIN_T",   "INSERT", "REMOVE",
                             "EXTRACT", "STRCMP", "STRFIND", "MKTIME", "RTIME", "DTIME", "TIMESTR", "FORMAT"};
    // An ASSERT, because the loop below indexes rows by this count and must not run past a shorter
    // table.
    ASSERT_EQ(xfn_general_library.row_count, 48);
    for (int i = 0; i < 48; ++i) EXPECT_STREQ(xfn_general_library.rows[i].name, general[i]) << i;
    const char* logic[] = {"IF", "AND", "OR", "XOR", "INV", "SHL", "SHR"};
    ASSERT_EQ(xfn_logic_library.row_count, 7);
    evl_xfn_binding b;
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(xfn_logic_library.rows[i].name, logic[i]);
        EXPECT_FALSE(xfn_general_library.lookup(logic[i], 0, b)) << logic[i];
    }
}
