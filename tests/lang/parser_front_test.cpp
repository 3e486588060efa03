/*
 * Checks the parser from program text to either an error record or a tree. Most tests walk a table
 * of texts: through evl_compiler::compile where the return value and the recorded error matter, or
 * through parse_text on a plain evl_compile_context where the finished tree is examined. Both
 * report through the context, which holds the error code, line, offset and name after a failure,
 * and the root after parse_text succeeds. Because a context or compiler can serve many texts,
 * several tests also check what one parse leaves behind for the next. The last ones push nesting
 * depth, text length and reuse to their limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_test_util.h"

namespace {

struct compile_case {
    // A std::string rather than a C string, so that a row can carry a NUL byte; the row that does
    // passes its length, 13, explicitly.
    std::string text;
    int error;  // 0: compiles
};

// Codes as these rows use them: 1 a malformed number, 2 an unclosed string, 3 a general syntax
// error, 4 a statement without its semicolon, 5 to 9 faults inside return, if, while and for, 10 a
// name declared twice in one scope, 11 an undeclared name, 12 break or continue outside a loop.
// Where a text has several faults, the order of reading matters: "1 2 0x" gives 3 because the
// parse stops at the 2, before the bad number is scanned.
const compile_case compile_cases[] = {
        compile_case{"", 3}, compile_case{" /* c */ // x", 3}, compile_case{"1", 0}, compile_case{"1;", 0},
        compile_case{";", 0}, compile_case{";;1;;", 0}, compile_case{"var x; x = 1;", 0}, compile_case{"x = 1;", 11},
        compile_case{"var x = 1", 4}, compile_case{"var x = 1; var x = 2;", 10},
        compile_case{"var x = 1; (var x = 2;);", 0}, compile_case{"(var y = 1;); y;", 11},
        compile_case{"ARGS[0]", 0}, compile_case{"var ARGS; ARGS;", 0}, compile_case{"var ARGS; var ARGS;", 10},
        compile_case{"break;", 12}, compile_case{"continue;", 12}, compile_case{"while 1 do (if 1 then break;);", 0},
        compile_case{"while 1 do continue;", 0}, compile_case{"while 1 do 1; break;", 12},
        compile_case{"return;", 5}, compile_case{"return 1", 4}, compile_case{"return 1;", 0},
        // Non-associative comparisons and shifts.
        compile_case{"1 << 2 << 3", 3}, compile_case{"ARGS < ARGS < ARGS", 3},
        compile_case{"var a; var b; var c; f(a < b < c);", 3}, compile_case{"var a; var b; var c; a < b < c;", 3},
        compile_case{"var a; var b; var c; a < b; c", 4},
        compile_case{"- -1", 3}, compile_case{"not not 1", 3}, compile_case{"-(-1)", 0},
        compile_case{"f(1)[0]", 3}, compile_case{"(ARGS)[0]", 3}, compile_case{"@f(1)[0]", 0},
        compile_case{"var v; v[0];", 0}, compile_case{"ARGS[0][1]", 3}, compile_case{"@f[0][1]", 3},
        compile_case{"var c; var d; if c then 1 else if d then 2 else 3;", 0}, compile_case{"var c; 1 + if c then 2;", 3},
        compile_case{"f(if 1 then 2 else 3)", 0}, compile_case{"(if 1 then 2)", 0},
        compile_case{"var x; var y; x = y = 1;", 3}, compile_case{"var x; x = 1 )", 4}, compile_case{"f(var x)", 3}, compile_case{"1 + (var x = 1; x;)", 0}, compile_case{"(var x = 1; x)", 4},
        compile_case{"@'my func'(1)", 0}, compile_case{"IF(1, '=', 1, 2, 3)", 0}, compile_case{"f()", 0},
        compile_case{"f(1,)", 3}, compile_case{"@f", 0}, compile_case{"@1", 3},
        // The codes of the error productions.
        compile_case{"if 1 do", 6}, compile_case{"if 1 2", 3}, compile_case{"if 1 then )", 6}, compile_case{"if 1 then 2 else )", 6},
        compile_case{"while 1 ;", 7}, compile_case{"while 1 then", 3}, compile_case{"while 1 2", 3}, compile_case{"while 1 do )", 7}, compile_case{"var i; for i = 1 to 2 )", 7}, compile_case{"var i; for i = 1 to 2 3", 8},
        compile_case{"var i; for i = 1 to 2 do )", 7}, compile_case{"var i; for i = 1 ;", 8}, compile_case{"var i; for i = 1 2", 9},
        compile_case{"var i; for i = 1 do 2", 8}, compile_case{"for 1", 9}, compile_case{"var i; for i = ) to 2", 9},
        compile_case{"var i; for i = 1 to 3 do i;", 0}, compile_case{"for x = 1 to 3 do 1;", 11},
        compile_case{"var v; for v[1] = 1 to 3 do v;", 0},
        // The innermost construct with an error production claims the error.
        compile_case{"while 1 do if 1 do", 6}, compile_case{"if 1 then while 1 ;", 7},
        compile_case{"while 1 do return )", 5},
        // A declaration's bad initializer leaves the syntax error standing, and parsing goes on.
        compile_case{"var x = );", 3}, compile_case{"var x = ); y;", 11}, compile_case{"var x = ); var x;", 10},
        // Scanner errors, also inside an otherwise complete text.
        compile_case{"1 + 0x", 1}, compile_case{"1; 'abc", 2}, compile_case{"1; 2;\n 1e+5", 1},
        compile_case{"x + 0x1G", 11}, compile_case{"1 2 0x", 3}, compile_case{"var x = ); 0x", 1},
        // Stray bytes and a NUL byte.
        compile_case{"1 ! 2", 3}, compile_case{"{1}", 3}, compile_case{std::string("1;\0 garbage ]", 13), 0},
        compile_case{"\xe9", 3},
};

TEST(Parser, CompilesOrRecordsTheError) {
    // One compiler serves all rows, so a row that compiles right after a failing one also shows
    // that the old error code was cleared.
    evl_compiler compiler;
    for (const compile_case& c : compile_cases) {
        int r = compiler.compile(c.text.data(), static_cast<int>(c.text.size()), nullptr);
        // Every failure returns the same -1; which error it was can be told from the context
        // alone.
        EXPECT_EQ(r, c.error ? -1 : 0) << "text: " << c.text;
        EXPECT_EQ(compiler.context().error_code, c.error) << "text: " << c.text;
    }
}

TEST(Parser, KeepsTheErrorRecordUntilTheNextParse) {
    evl_compiler compiler;
    // Refers to the compiler's own context, so the checks below see the effect of each later
    // compile and reset without fetching it again.
    evl_compile_context& ctx = compiler.context();
    const std::string bad = "var a;\nvar a;";
    ASSERT_EQ(compiler.compile(bad.data(), static_cast<int>(bad.size()), nullptr), -1);
    EXPECT_EQ(ctx.error_code, 10);
    EXPECT_EQ(ctx.error_line, 2);
    // Offsets count bytes from 0 and lines count from 1. The first declaration takes bytes 0 to 5,
    // the newline is 6 and "var " is 7 to 10, which puts the repeated name at 11.
    EXPECT_EQ(ctx.error_offset, 11);
    EXPECT_EQ(ctx.error_text, "a");
    // The failed parse has reset the context but kept the error.
    EXPECT_FALSE(ctx.root);
    EXPECT_TRUE(ctx.node_pool.empty());
    EXPECT_EQ(ctx.symbols.count(), 0);
    EXPECT_TRUE(ctx.scope_stack.empty());
    compiler.reset();
    // An explicit reset spares the record too. It is the next compile that clears it, to code 0,
    // offset -1 and an empty name.
    EXPECT_EQ(ctx.error_code, 10);
    ASSERT_EQ(compiler.compile("1", 1, nullptr), 0);
    EXPECT_EQ(ctx.error_code, 0);
    EXPECT_EQ(ctx.error_offset, -1);
    EXPECT_EQ(ctx.error_text, "");
    // A successful compile empties the pool as well, unlike parse_text, whose nodes stay in the
    // context for the tests below to read.
    EXPECT_TRUE(ctx.node_pool.empty());
}

TEST(Parser, ErrorPositions) {
    // In the row with two breaks, the loop's body is the first one alone, so the second stands
    // outside any loop. That second break starts at byte 31, but the record points to the
    // semicolon before it, at 29. A lone break has no token before it and is reported at 0.
    const struct {
        std::string text;
        int code, line, offset;
        // The undeclared identifier for code 11; the rows with other codes expect it to be empty.
        std::string name;
    } cases[] = {
        {"x = 1;", 11, 1, 0, "x"},           // at the name, the token before the lookahead
        {"1;\n  foo;", 11, 2, 5, "foo"},
        {"1 +\n\n 0x", 1, 3, 6, ""},         // scanner errors at the bad token
        {"'abc", 2, 1, 0, ""},
        {"", 3, 1, 0, ""},                   // the end of the text
        {"1;\n2", 4, 2, 4, ""},
        {"\n\n1 2", 3, 3, 4, ""},            // at the offending token
        {"var x = 1;\nwhile x do\n  break; break;", 12, 3, 29, ""},  // at the token before
        {"break;", 12, 1, 0, ""},
        {"var i; for i = 1 do", 8, 1, 17, ""},
    };
    for (const auto& c : cases) {
        // A fresh context for each text, so a line or offset left by the previous row cannot make
        // this one pass.
        evl_compile_context ctx;
        EXPECT_EQ(parse_text(ctx, c.text), -1) << c.text;
        EXPECT_EQ(ctx.error_code, c.code) << c.text;
        EXPECT_EQ(ctx.error_line, c.line) << c.text;
        EXPECT_EQ(ctx.error_offset, c.offset) << c.text;
        EXPECT_EQ(ctx.error_text, c.name) << c.text;
    }
}

struct tree_case {
    std::string text;
    // The notation of dump: operators and statements are written prefix in parentheses, a ! marks
    // the declaring mention of a name, u- and u+ are the unary signs, and a trailing f marks a
    // float. A text with a semicolon yields a (list ...), while a bare expression stands alone.
    std::string tree;
};

// Precedence is not that of C: shifts and & bind tighter than *, so 1 << 2 * 3 is (1 << 2) * 3,
// which is 12 and not 64. Integer literals stop at the largest unsigned 32-bit value and are then
// read as signed: 4294967296 becomes 4294967295 and so -1, and 2147483648 becomes -2147483648. A
// leading 0 means octal, so 012 is 10, and 09 ends before the 9 and gives 0.
const tree_case tree_cases[] = {
        tree_case{"1", "1"}, tree_case{"1;", "(list 1)"}, tree_case{";", "(list)"}, tree_case{"; 1; ;", "(list 1)"},
        tree_case{"var s = 0; var i; for i = 1 to 10 do s = s + i; s;",
                  "(list (= s! 0) i! (for i 1 10 (= s (+ s i))) s)"},
        // Precedence, loosest first, and grouping from the left.
        tree_case{"1 + 2 * 3", "(+ 1 (* 2 3))"}, tree_case{"1 - 2 - 3", "(- (- 1 2) 3)"},
        tree_case{"ARGS * ARGS & 3", "(* ARGS (& ARGS 3))"}, tree_case{"1 & 2 | 3 ^ 4", "(^ (| (& 1 2) 3) 4)"},
        tree_case{"1 << 2 * 3", "(* (<< 1 2) 3)"}, tree_case{"8 / 4 % 3", "(% (/ 8 4) 3)"},
        tree_case{"not 1 and 2 or 3 and 4", "(or (and (not 1) 2) (and 3 4))"},
        tree_case{"1 == 2 and 3 != 4", "(and (== 1 2) (!= 3 4))"},
        tree_case{"1 > 2 or 1 >= 2 or 1 < 2 or 1 <= 2", "(or (or (or (> 1 2) (>= 1 2)) (< 1 2)) (<= 1 2))"},
        tree_case{"1 >> 2 + -3", "(+ (>> 1 2) (u- 3))"}, tree_case{"+1 * ~2", "(* (u+ 1) (~ 2))"},
        tree_case{"-(-1)", "(u- (u- 1))"}, tree_case{"(1 + 2) * 3", "(* (+ 1 2) 3)"},
        // if: the else belongs to the nearest if.
        tree_case{"if 1 then 2", "(if 1 2)"},
        tree_case{"var c; var d; if c then 1 else if d then 2 else 3;", "(list c! d! (if c 1 (if d 2 3)))"},
        tree_case{"if 1 then if 2 then 3 else 4", "(if 1 (if 2 3 4))"},
        tree_case{"if 1 or 2 then return 3 else 4", "(if (or 1 2) (return 3) 4)"},
        // Loops, indexing and calls.
        tree_case{"while 1 do while 2 do break;", "(list (while 1 (while 2 (break))))"},
        tree_case{"var v; for v[1] = 2 to 3 do continue;", "(list v! (for v[1] 2 3 (continue)))"},
        tree_case{"var v; v[1 + 2] = v[0];", "(list v! (= v[(+ 1 2)] v[0]))"},
        tree_case{"f(g(1), 'x', @h)", "f(g(1), 'x', @h())"}, tree_case{"@f(1)[2]", "([] @f(1) 2)"},
        tree_case{"@f[2]", "([] @f() 2)"}, tree_case{"@'my func'(1)", "@my func(1)"},
        tree_case{"@'a\\tb'", "@a\tb()"}, tree_case{"IF(1, '=', 1, 2, 3)", "IF(1, '=', 1, 2, 3)"},
        tree_case{"var x = 1; (var x = 2; x;); x;", "(list (= x! 1) (list (= x! 2) x) x)"},
        // Literal values.
        tree_case{"f(0x1F, 012, 09, 4294967295, 4294967296, 0xFFFFFFFFF, 2147483648)",
                  "f(31, 10, 0, -1, -1, -1, -2147483648)"},
        tree_case{"f(1.5, 1., .5, 1e3, 1E-2, 1e999)", "f(1.5f, 1f, 0.5f, 1000f, 0.01f, 1.#INFf)"},
        tree_case{"f('a\\'b', \"c\\\\d\", '\\u0041\\q', '\\n')", "f('a'b', 'c\\d', 'Aq', '\n')"},
        tree_case{"var iffy; var IF; iffy + IF;", "(list iffy! IF! (+ iffy IF))"},
};

TEST(Parser, TreesHaveTheShapeOfTheGrammar) {
    evl_compile_context ctx;
    for (const tree_case& c : tree_cases) {
        // Must be an ASSERT: a failed parse leaves no root, and dump would be handed a null
        // pointer.
        ASSERT_EQ(parse_text(ctx, c.text), 0) << c.text << ": error " << ctx.error_code;
        EXPECT_EQ(dump(ctx.root.get()), c.tree) << c.text;
    }
}

TEST(Parser, VariablesShareOneDeclarationAndShadowByScope) {
    evl_compile_context ctx;
    ASSERT_EQ(parse_text(ctx, "var x = 1; (var x = x; x;); x; ARGS; var ARGS; ARGS;"), 0);
    auto* list = static_cast<evl_node_list*>(ctx.root.get());
    // In order: the outer declaration, the parenthesised block, the outer x again, the predeclared
    // ARGS, the declaration of a new ARGS, and a use of it. The unchecked casts around here rely
    // on exactly this shape.
    ASSERT_EQ(list->elements.size(), 6u);
    // Yields the bare pointer so that mentions can be compared by identity; names would not do, as
    // both variables are called x. The tree in ctx keeps the variables alive.
    auto var_of = [](const evl_node* n) { return static_cast<const evl_node_varref*>(n)->variable.get(); };
    auto* outer_decl = static_cast<evl_node_op*>(list->elements[0].get());
    auto* inner = static_cast<evl_node_list*>(list->elements[1].get());
    auto* inner_decl = static_cast<evl_node_op*>(inner->elements[0].get());
    evl_local_var* outer_x = var_of(outer_decl->operands[0].get());
    evl_local_var* inner_x = var_of(inner_decl->operands[0].get());
    EXPECT_NE(outer_x, inner_x);
    // The initializer reads the variable it declares: the declaration comes first.
    EXPECT_EQ(var_of(inner_decl->operands[1].get()), inner_x);
    EXPECT_EQ(var_of(inner->elements[1].get()), inner_x);
    EXPECT_EQ(var_of(list->elements[2].get()), outer_x);
    EXPECT_NE(outer_x->scope, inner_x->scope);
    EXPECT_EQ(outer_x->predeclared, 0);

    evl_local_var* args = var_of(list->elements[3].get());
    EXPECT_EQ(args->name, "ARGS");
    // ARGS used without a declaration resolves to a variable that belongs to no scope, hence the
    // null scope. The later var ARGS shadows it with a separate object instead of reusing it.
    EXPECT_EQ(args->predeclared, 1);
    EXPECT_EQ(args->scope, nullptr);
    evl_local_var* declared_args = var_of(list->elements[5].get());
    EXPECT_NE(declared_args, args);
    EXPECT_EQ(declared_args->predeclared, 0);
    EXPECT_EQ(declared_args->cell, nullptr);

    // After the parse only the predeclared ARGS is left in the table.
    EXPECT_EQ(ctx.symbols.count(), 1);
    EXPECT_EQ(ctx.symbols.find("ARGS", 4), args);
    EXPECT_TRUE(ctx.scope_stack.empty());
    EXPECT_EQ(ctx.current_scope, nullptr);
}

TEST(Parser, LoopsRecordTheirEnclosingLoop) {
    evl_compile_context ctx;
    ASSERT_EQ(parse_text(ctx, "while 1 do (while 2 do break; 3;);"), 0);
    auto* outer = static_cast<evl_node_loop*>(static_cast<evl_node_list*>(ctx.root.get())->elements[0].get());
    // The cast before this is unchecked, so the kind is asserted before any field of the loop is
    // relied on.
    ASSERT_EQ(outer->kind, EVL_NODE_LOOP);
    EXPECT_EQ(outer->op, EVL_OP_WHILE);
    // -1 stands for no enclosing loop; any other value is an index into ctx.node_pool, as the
    // inner loop shows below.
    EXPECT_EQ(outer->enclosing_loop, -1);
    ASSERT_EQ(outer->operand_count, 2);
    auto* body = static_cast<evl_node_list*>(outer->operands[1].get());
    auto* inner = static_cast<evl_node_loop*>(body->elements[0].get());
    ASSERT_EQ(inner->kind, EVL_NODE_LOOP);
    // Guards the cast below, where -1 would turn into a huge index.
    ASSERT_GE(inner->enclosing_loop, 0);
    EXPECT_EQ(ctx.node_pool[static_cast<std::size_t>(inner->enclosing_loop)].get(), outer);
    EXPECT_EQ(ctx.innermost_loop, -1);
    // A while fills two operand slots, condition and body; the remaining ones must stay null.
    for (int i = outer->operand_count; i < evl_node_op::max_operands; ++i) EXPECT_FALSE(outer->operands[i]);
}

TEST(Parser, NodeRangesCoverTheirTokens) {
    // Ranges are byte offsets with an exclusive end. In the first row the parentheses count and
    // the outer spaces do not: two spaces, then seven characters, gives 2 to 9.
    const struct {
        std::string text;
        int first, end;
    } cases[] = {
        {"  (1 + 2)  ", 2, 9}, {"1;", 0, 2},        {"-(5)", 0, 4},         {"foo(1, 2)", 0, 9},
        {"@f", 0, 2},          {"@'f' ()", 0, 7},   {"ARGS[1]", 0, 7},      {"if 1 then 2 else 3", 0, 18},
        {"ARGS == 0x10", 0, 12},
    };
    for (const auto& c : cases) {
        evl_compile_context ctx;
        ASSERT_EQ(parse_text(ctx, c.text), 0) << c.text;
        EXPECT_EQ(ctx.root->first_offset, c.first) << c.text;
        EXPECT_EQ(ctx.root->end_offset, c.end) << c.text;
    }

    evl_compile_context ctx;
    const std::string text = "while 1 do break;\nvar x = 'a';";
    ASSERT_EQ(parse_text(ctx, text), 0);
    auto* list = static_cast<evl_node_list*>(ctx.root.get());
    EXPECT_EQ(list->first_offset, 0);
    EXPECT_EQ(list->end_offset, static_cast<int>(text.size()));
    auto* loop = static_cast<evl_node_op*>(list->elements[0].get());
    EXPECT_EQ(loop->end_offset, 17);  // widened over the ";"
    // The body keeps its own range, bytes 11 to 15, without the semicolon that widened the loop
    // around it.
    EXPECT_EQ(loop->operands[1]->first_offset, 11);
    EXPECT_EQ(loop->operands[1]->end_offset, 16);
    auto* assign = static_cast<evl_node_op*>(list->elements[1].get());
    EXPECT_EQ(assign->operands[0]->first_offset, 18);  // "var x"
    EXPECT_EQ(assign->operands[0]->end_offset, 23);
    EXPECT_EQ(assign->operands[1]->first_offset, 26);
    // The range of a string literal includes its quotes: 'a' is bytes 26 to 28.
    EXPECT_EQ(assign->operands[1]->end_offset, 29);
}

// n must not be negative: the cast would make it a huge size and reserve would throw.
std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Parser, DeepNestingFailsCleanlyWhenTheStackIsFull) {
    // 20000 parentheses need more than the parser's 10000 stack entries.
    evl_compiler compiler;
    std::string deep = repeat("(", 20000) + "1" + repeat(")", 20000);
    EXPECT_EQ(compiler.compile(deep.data(), static_cast<int>(deep.size()), nullptr), -1);
    EXPECT_EQ(compiler.context().error_code, 3);
    // Nothing closes an if before the final 1, so all of them wait on the stack together. Running
    // out of stack is reported as 3, not as the 6 of a malformed if.
    deep = repeat("if 1 then ", 20000) + "1";
    EXPECT_EQ(compiler.compile(deep.data(), static_cast<int>(deep.size()), nullptr), -1);
    EXPECT_EQ(compiler.context().error_code, 3);

    // Well past the first 200 entries the stack grows and the parse succeeds.
    std::string nested = repeat("(", 4000) + "1" + repeat(")", 4000);
    EXPECT_EQ(compiler.compile(nested.data(), static_cast<int>(nested.size()), nullptr), 0);
    // Each round pushes two tokens, a minus and a parenthesis, so this stays under the 10000
    // entries while still nesting operators 2000 deep.
    nested = repeat("-(", 2000) + "1" + repeat(")", 2000);
    evl_compile_context& ctx = compiler.context();
    ASSERT_EQ(parse_text(ctx, nested), 0);
    ctx.reset();
}

TEST(Parser, FreesAVeryDeepTreeWithoutRecursion) {
    // Left grouping nests 300000 operators without growing the parser stack;
    // the tree is as deep as that and must still be released safely.
    std::string text = "1" + repeat("+1", 300000);
    evl_compile_context ctx;
    ASSERT_EQ(parse_text(ctx, text), 0);
    // A second holder keeps the tree alive through the reset. The count of 1 then shows that the
    // context has let go of it, so the reset of root below frees the whole tree in one go.
    evl_node_ptr root = ctx.root;
    ctx.reset();
    EXPECT_EQ(root->ref_count(), 1);
    root.reset();

    // Compiling the same text takes the deep tree through whatever compile does beyond the bare
    // parse.
    evl_compiler compiler;
    EXPECT_EQ(compiler.compile(text.data(), static_cast<int>(text.size()), nullptr), 0);
    // Combines both kinds of depth: 2000 nested indexes, which do occupy the parser stack, and
    // 200000 multiplications grouped from the left, which do not.
    text = "var v; v[" + repeat("v[", 2000) + "0" + repeat("]", 2000) + "] = " + repeat("1*", 200000) + "1;";
    EXPECT_EQ(compiler.compile(text.data(), static_cast<int>(text.size()), nullptr), 0);
}

TEST(Parser, TextsOutsideTheRangeOfATextFail) {
    evl_compiler compiler;
    EXPECT_EQ(compiler.compile(nullptr, 0, nullptr), -1);
    EXPECT_EQ(compiler.context().error_code, 3);
    // The text alone would compile; the negative length makes it fail with 3, the same code as an
    // empty text.
    EXPECT_EQ(compiler.compile("1", -5, nullptr), -1);
    EXPECT_EQ(compiler.context().error_code, 3);
}

TEST(Parser, CompilerIsReusable) {
    evl_compiler compiler;
    std::string many;
    for (int i = 0; i < 200; ++i) many += "var v" + std::to_string(i) + " = " + std::to_string(i) + ";";
    // Success and failure alternate, so leftovers of either would disturb the next compile; names
    // surviving from the first round, for example, could turn the second into error 10.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(compiler.compile(many.data(), static_cast<int>(many.size()), nullptr), 0);
        // The table grew and keeps its buckets for the next compile.
        EXPECT_GE(compiler.context().symbols.bucket_count(), 251);
        // Not even the predeclared ARGS remains, whereas a bare parse_text leaves that one entry
        // in the table.
        EXPECT_EQ(compiler.context().symbols.count(), 0);
        ASSERT_EQ(compiler.compile("x", 1, nullptr), -1);
        EXPECT_EQ(compiler.context().error_code, 11);
    }
}

}  // namespace
