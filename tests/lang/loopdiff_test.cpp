// The loop code against the tree walk: hand-picked programs for the cases
// that are easy to get wrong, then a few thousand generated ones.
#include <gtest/gtest.h>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/evl_user_function.h"
#include "tests/tools/loopdiff_lib.h"

namespace {

TEST(LoopDiff, HandPickedPrograms) {
    const char* programs[] = {
        // counting loops, int and float counters, wrapping and division by zero
        "var s = 0; var i; for i = 1 to 10 do s = s + i; s;",
        "var s = 2147483647; var i; for i = 1 to 3 do s = (s + 1) | 0; s;",
        "var s = 1; var i; for i = 0.5 to 4 do s = s * i / (i - 2.5); s;",
        "var x = 7; var i; for i = 1 to 3 do x = (x << 30) % (i - 2) ; x;",
        // strings: appends, reads, stores, growth; a string shared by two variables
        "var s = ''; var i; for i = 1 to 5 do s = s + i; s;",
        "var s = 'ab'; var t = s; var i; for i = 0 to 5 do s[i + 1] = 65 + i; t + ',' + s[2];",
        "var s = 'abc'; var n = 0; var i; for i = 0 to 5 do n = n + s[i]; n;",
        // vectors: growth, aliasing in and out of loops, an alias dropped in the loop
        "var a = LIST(0); var b = a; var i; for i = 0 to 4 do b[i] = i * i; a[4] + ',' + SIZE(a);",
        "var a = LIST(1, 2, 3); var b; var i; for i = 0 to 2 do (b = a; b[i] = 'x' + i; b = LIST(9);); a;",
        "var v = LIST(0, 0); for v[1] = 1 to 3 do v[0] = v[0] + v[1]; v;",
        // declarations in bodies, variables read after the loop, nested loops, break, continue
        "var s = 0; var i; for i = 1 to 4 do (var t; t = t + i; s = s + t;); s;",
        "var s = 0; var i; var j; for i = 1 to 4 do for j = 1 to 4 do (if j > i then break; if j == 2 then continue; s = s + j;); s + ',' + i + ',' + j;",
        "var k = 0; while 1 do (k = k + 1; if k >= 5 then break;); k;",
        // calls: reading ARGS, not reading it, cached, never cached, handing values back
        "var s = 0; var i; for i = 1 to 4 do s = s + @F(i) + @G() + @T(); s;",
        "var s = 0; var i; for i = 1 to 4 do s = s + TALLY(3) + TICK(); s;",
        "var v = LIST(1, 2); var r; var i; for i = 1 to 2 do r = @P(v); v[1] + SIZE(r);",
        "var s = ''; var i; for i = 1 to 3 do s = s + @W(i) + ':' + @S(i, i, 1); s;",
        "var s = 0; var i; for i = 0 to 2 do s = s + ARGS[i]; s;",
        "var a = ARGS; var i; for i = 0 to 1 do a[i] = i; ARGS[0];",
        // the benchmark programs, small: a sieve, with a second holder of its vector, and appends
        "var n = 60; var v = LIST(0); v[n] = 0; var c = 0; var i; var j; for i = 2 to n do if v[i] == 0 then "
        "(c = c + 1; j = i * i; while j <= n do (v[j] = 1; j = j + i;);); c;",
        "var n = 60; var v = LIST(0); var w = v; v[n] = 0; var i; var j; for i = 2 to n do if v[i] == 0 then "
        "(j = i * i; while j <= n do (w[j] = i; j = j + i;);); SIZE(w) + ',' + w[49] + ',' + v[50];",
        "var s = ''; var i; for i = 1 to 50 do s = s + 'x'; SIZE(s);",
        "var s = ''; var t = s; var i; for i = 1 to 5 do (s = s + 'x'; if i == 3 then t = s;); t + '|' + s;",
        "var s = ''; var t = s; var i; for i = 1 to 5 do (s = s + 'x' + i + ','; if i == 3 then t = s;); t + '|' + s;",
        "var v = LIST(); var w; var i; for i = 1 to 5 do (v = INSERT(v, i, 0); if i == 2 then w = v; v = REMOVE(v, 3);); "
        "SIZE(w) + '|' + SIZE(v) + '|' + v[0];",
        // failures and return inside loops
        "var v = LIST(1); var i; for i = 0 to 3 do v[0] = v[i]; v;",
        "var x; var i; for i = 1 to 3 do x = y; x;",
        "var s = 0; var i; for i = 1 to 9 do (s = s + i; if s > 10 then return 'r' + s;); s;",
        "var i; for i = 1 to 3 do (var q; if i == 2 then q = ARGS[5];); i;",
        "var i; var v = LIST(); for i = 1 to 3 do (var q; q = v[5];); i;",
        // a library call in a loop: its node keeps its result, so the text keeps its stamp
        "var s = 0; var i; for i = 1 to 3 do s = s + INT(i); s;",
        // ... else a second evaluation runs the text again over the constant it changed in place
        "var s = 'ab'; var i; for i = 0 to 1 do s[0] = INT(s[0] + 1); s;",
    };
    for (const char* p : programs) {
        const std::string report = loopdiff_check(p);
        EXPECT_TRUE(report.empty()) << report;
    }
}

// Loops whose bodies are only stores run them in line, and comparisons of an
// element with a read or constant read the element in the same step; each
// falls back to the general code where its shortcut does not hold.
TEST(LoopDiff, StoreBodiesAndElementComparisons) {
    const char* programs[] = {
        // one store as the body, and operators whose value stays cached
        "var s = 0; var i; for i = 1 to 5 do s = s - i; s;",
        "var a = 2; var b = 3; var x; var k = 0; while k < 3 do (x = a * b; k = k + 1;); x + ',' + k;",
        "var a = 9; var x = 1; var k = 0; while k < 4 do (x = x / a; a = k; k = k + 1;); x;",
        // shortcuts that do not hold: strings, growth, a string as the vector, missing values
        "var s = 'a'; var k = 0; while k < 3 do (s = s + 'b'; k = k + 1;); s;",
        "var v = LIST(); var k = 0; while k < 4 do (v[k] = 'x'; k = k + 1;); v;",
        "var s = 'abc'; var k = 0; while k < 3 do (s[k] = 65; k = k + 1;); s;",
        "var a; var x; var k = 0; while k < 3 do (k = k + 1; x = a + 1;); k;",
        "var x; var v = LIST(1, 2); var k = 0; while k < 2 do (v[k] = x; k = k + 1;); v;",
        "var v = LIST(1, 2); var k = 0; while k < 3 do (v[k - 1] = 7; k = k + 1;); v;",
        // element comparisons: every kind of element, float indexes, reads on the right
        "var v = LIST(1, 2.5, 'a', LIST(1), 0); var c = 0; var i; for i = 0 to 4 do if v[i] <= 2.5 then c = c + i; c;",
        "var v = LIST(3, 1); var k = 1.5; var y = 2; var c = 0; var i; for i = 0 to 3 do (c = c + (v[k] != y); k = k - 0.5;); c;",
        "var v = LIST(1); var y; var c = 0; var i; for i = 0 to 1 do if v[0] == y then c = 1; c;",
        "var v = 'AB'; var c = 0; var i; for i = 0 to 1 do if v[i] == 66 then c = i; c;",
        "var v = LIST(5); var k = 0; var c = 0; var i; for i = 1 to 3 do if v[k] == 5 then c = c + i; c;",
        "var v = LIST(4, 5); var c = 0; var i; for i = 0 to 3 do if v[i] > 4 then c = c + 1; c;",
        "var v = LIST(1, 2, 3); var c = 0; var i; for i = 0 to 2 do (if v[i] >= 2 then v[i] = 'z'; c = c + (v[i] < 9);); v + c;",
    };
    for (const char* p : programs) {
        const std::string report = loopdiff_check(p);
        EXPECT_TRUE(report.empty()) << p << "\n" << report;
    }
}

// Bodies of numbers and ARGS run by the loop code itself: the function's tree
// must end as its last call leaves it, also when the call fails, when the
// arguments are no numbers, when a call is nested in another's arguments,
// and when a function the tree walk runs calls it between the loop's calls.
TEST(LoopDiff, FunctionBodiesRunByTheLoop) {
    std::vector<loopdiff_function> fns = loopdiff_default_functions();
    fns.push_back({"R", "@Q(ARGS[0], 7) + 1"});
    fns.push_back({"K", "3 * 4"});
    const char* programs[] = {
        "var s = 0; var i; for i = 1 to 5 do s = s + @Q(i, 2); s + @Q(1);",
        "var s = 0; var i; for i = 1 to 5 do s = s + (if i == 4 then @Q(i) else @Q(i, 1)); s;",
        "var s = 0; var i; for i = 1 to 5 do s = s + (if i == 3 then @Q(i, 'a') else @Q(i, 1)); s;",
        "var s = 0; var i; for i = 1 to 5 do s = s + @Q(@Q(i, 1), @F(i)); s;",
        "var s = 0; var i; for i = 1 to 4 do s = s + @Q(i, 1) + @R(i) + @Q(s, 2); s;",
        "var s = 0; var i; for i = 1 to 4 do (s = s + @R(i); s = s + @Q(i, i);); s + @R(2);",
        "var s = 0; var i; for i = 1 to 3 do (s = s + @Q(i, 1); if i == 2 then return s;); s;",
        "var s = 0; var i; for i = 1 to 3 do s = s + @K() + @K(i); s;",
        "var s = 0; var i; for i = 1 to 3 do s = s + @F(i + 0.5) + @F(2147483647); s;",
        "var s = 0; var i; for i = 0 to 5 do s = s + @V(i, i - 3) + @V(2 - i); s + @V(1, 1);",
        "var s = 0; var i; for i = 0 to 5 do s = s + @V(i % 2 * 4, 'x'); s;",
        "var s = 0; var i; for i = -3 to 12 do s = s + @M(i * 1.5) + @T(); s + @M(2);",
        "var s = ''; var i; for i = 1 to 12 do s = s + @N(i) + @N(i / 4); s;",
        "var s = 0; var i; for i = 1 to 4 do s = s + @U() + @M(@U() + i); s;",
    };
    for (const char* p : programs) {
        const std::string report = loopdiff_check(p, fns);
        EXPECT_TRUE(report.empty()) << report;
    }
}

// The transcript sees what it must: in-place changes through another holder,
// cache reuse and call counts all change it.
TEST(LoopDiff, TranscriptShowsSharingReuseAndCalls) {
    const std::string alias = loopdiff_transcript("var a = LIST(1); var b = a; b[0] = 2; a;", loopdiff_mode::tree);
    const std::string copy = loopdiff_transcript("var a = LIST(1); var b = LIST(1); b[0] = 2; a;", loopdiff_mode::tree);
    EXPECT_NE(alias, copy);
    EXPECT_NE(alias.find("same as step 0"), std::string::npos) << alias;
    EXPECT_NE(alias.find("kept args = v#"), std::string::npos);
    const std::string once = loopdiff_transcript("TALLY(1)", loopdiff_mode::tree);
    const std::string every = loopdiff_transcript("TICK()", loopdiff_mode::tree);
    EXPECT_NE(once.find("calls in all 1\n"), std::string::npos) << once;
    EXPECT_EQ(every.find("calls in all 1\n"), std::string::npos) << every;
    // A vector that holds itself is shown by its label, and the run leaves no cycle behind.
    const std::string cycle = loopdiff_transcript("var v = LIST(1); v[0] = v; v[1] = @H(v); 0;", loopdiff_mode::tree);
    EXPECT_NE(cycle.find("[@"), std::string::npos) << cycle;
}

// Seeds in shards of a thousand, so CTest can run them side by side.
class LoopDiffGenerated : public ::testing::TestWithParam<std::uint64_t> {};
INSTANTIATE_TEST_SUITE_P(Seeds, LoopDiffGenerated, ::testing::Values(0, 1000, 2000),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return "From" + std::to_string(info.param);
                         });

TEST_P(LoopDiffGenerated, ProgramsCompileAndAgree) {
    std::vector<std::uint64_t> failing;
    std::string first_report;
    for (std::uint64_t seed = GetParam(); seed < GetParam() + 1000; ++seed) {
        const std::string text = loopgen_program(seed);
        evl_compiler c;
        auto f = evl_user_function::make();
        f->text = text;
        ASSERT_EQ(c.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0)
            << "seed " << seed << ": " << text;
        const std::string report = loopdiff_check(text);
        if (report.empty()) continue;
        if (first_report.empty()) {
            first_report = "seed ";
            first_report += std::to_string(seed);
            first_report += ": ";
            first_report += report;
        }
        failing.push_back(seed);
    }
    // The first report in full, and which other seeds differ (loopgen --first SEED --count 1 --check shows one).
    std::string seeds;
    for (std::size_t k = 0; k < failing.size() && k < 20; ++k) {
        seeds += ' ';
        seeds += std::to_string(failing[k]);
    }
    EXPECT_TRUE(failing.empty()) << failing.size() << " of 1000 programs differ, seeds" << seeds
                                 << (failing.size() > 20 ? " ..." : "") << "\n" << first_report;
}

// A store walks up only from the readers whose flags were set since its last
// walk over all of them. With the check on, every such store walks all
// readers afterwards and counts the flags it still finds set: none, in either
// runner, for programs that set flags above clear children in every way
// (branches not taken, short cuts, calls of stores, statements that clear
// earlier ones, roots over uncached texts) and for the generated ones.
TEST(LoopDiff, StoresClearWhatAWalkOverEveryReaderWould) {
    struct check_on {
        check_on() { evl_set_flag_walk_check(true); }
        ~check_on() { evl_set_flag_walk_check(false); }
    } on;
    std::vector<loopdiff_function> fns = loopdiff_default_functions();
    fns.push_back({"A", "var t = ARGS[0]; if t > 2 then t = 0 else ARGS[0] + 1"});
    fns.push_back({"B", "ARGS[0] and (ARGS[0] = 5;)"});
    const char* programs[] = {
        "var a = 0; a = a + 1; a = a + 1; a = a + 1; a;",
        "var a = 1; var b = 2; var x = (if a then b else (b = 3;)); a = 0; x + (if a then b else (b = 3;)) + b;",
        "var a = 0; var b = 1; var x = a and (b = 2;); a = 1; x + (a and (b = 2;)) + (a or b) + b;",
        "var a = 1; var b = 0; var i; for i = 1 to 3 do (var x = b or a; a = a + x; b = (a > 3) and b;); a + b;",
        "var a = 1; var c = a; a = 2; c = a + c; var d = c; a = 3; d + c + a;",
        "var a = 1; var s = 0; var i; for i = 1 to 4 do (s = s + @A(i) + @B(i - 2); a = (while a < 3 do a = a + 1;);); s + a;",
        "var a = 1; var i; for i = 1 to 3 do (while 0 do a = a + 1; a = a * 2; if a > 4 then (a; a = 1;) else a;); a;",
        "var v = LIST(1); var i; for i = 0 to 3 do (v[i] = i; SIZE(v) + (v[0] = 2;) + @F((v[i] = 1;));); v;",
        "var a = 1; var x = 0; var i; for i = 1 to 3 do x = x + (a + 0; TALLY((a = i;));); a = 5; x = x + (a + 0; TALLY((a = 2;));); a = 7; x;",
        "var b = 1; var x = TALLY((b = b + 1;)); b = 5; x;",
        "var x = 0; var i; for i = 1 to 2 do (var t; x = x + (t + 1; var t;) + t; t = 4;); x;",
        "var a = 2; var r = 0; var i; for i = 1 to 3 do (r = r + (if i == 2 then (a = a + 1;) else a); if a > 2 then return r;); r;",
    };
    const std::uint64_t before = evl_flag_walk_misses();
    for (const char* p : programs) {
        auto f = evl_user_function::make();
        f->text = p;
        evl_compiler c;
        ASSERT_EQ(c.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0) << p;
        const std::string report = loopdiff_check(p, fns);
        EXPECT_TRUE(report.empty()) << p << "\n" << report;
    }
    for (std::uint64_t seed = 0; seed < 300; ++seed) loopdiff_check(loopgen_program(seed));
    EXPECT_EQ(evl_flag_walk_misses(), before);
}

TEST(LoopDiff, SameSeedSameProgram) {
    EXPECT_EQ(loopgen_program(42), loopgen_program(42));
    EXPECT_NE(loopgen_program(42), loopgen_program(43));
}

TEST(LoopDiff, BoundedLoopsOnly) {
    EXPECT_TRUE(loopdiff_bounded("var s = 0; var i; for i = 1 to 10 do s = s + i; s;", 100));
    EXPECT_FALSE(loopdiff_bounded("var s = 0; var i; for i = 1 to 10 do (s = s + i; i = 1;); s;", 100));
    EXPECT_FALSE(loopdiff_bounded("var i; var j; for i = 1 to 20 do for j = 1 to 20 do 0;", 100));
    EXPECT_FALSE(loopdiff_bounded("var i; for i = 1 to 1e300 do 0;", 100));
    EXPECT_TRUE(loopdiff_bounded("var w = 0; while w < 5 do (w = w + 1; w;);", 100));
    EXPECT_FALSE(loopdiff_bounded("var w = 0; while w < 5 do (w = w + 1; w = 0;);", 100));
    EXPECT_TRUE(loopdiff_bounded("var w = 0; while w <= 9 do (w; w = w + 3;);", 100));
    EXPECT_FALSE(loopdiff_bounded("var w = 0; while w <= 9 do (if w then continue; w = w + 3;);", 100));
    EXPECT_TRUE(loopdiff_bounded("var w = 0; var i; while w <= 9 do (for i = 1 to 2 do continue; w = w + 3;);", 100));
    EXPECT_FALSE(loopdiff_bounded("var w = 'a'; while w < 5 do (w = w + 1;);", 100));
    EXPECT_FALSE(loopdiff_bounded("var k = 0; while 1 do k = k + 1;", 100));
    EXPECT_FALSE(loopdiff_bounded("1 +", 100));
    EXPECT_TRUE(loopdiff_bounded("1 + 2", 100));
}

}  // namespace
