// The run's time limit holds inside one call: every function of the general
// and logic tables whose work grows with its arguments passes the run's
// countdown as it works, so a call on long lists or texts stops within the
// limit instead of outliving it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/anyval.h"
#include "core/run_clock.h"
#include "lang/evl_expr.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"

namespace {

using arg_list = std::vector<anyval>;

// Long values, made once and shared: a list of many entries costs only its
// slots when every entry is the same value.
struct long_values {
    // 8 MiB texts that differ in their last byte only.
    anyval text_b, text_c;
    // A million entries, each text_b.
    anyval texts;
    // Four million integers.
    anyval numbers;
    // 8 MiB of digits.
    anyval digits;
    long_values() {
        const std::size_t n = std::size_t{8} << 20;
        text_b = anyval_make_string(std::string(n - 1, 'a') + 'b');
        text_c = anyval_make_string(std::string(n - 1, 'a') + 'c');
        digits = anyval_make_string(std::string(n, '7'));
        texts = anyval::adopt(anyval_new_vector());
        texts->get_vector()->assign(std::size_t{1} << 20, text_b);
        static_cast<anyval_imp_vector*>(texts.get())->recount();
        numbers = anyval::adopt(anyval_new_vector());
        numbers->get_vector()->assign(std::size_t{4} << 20, anyval_make_int(3));
        static_cast<anyval_imp_vector*>(numbers.get())->recount();
    }
};

const long_values& values() {
    static const long_values v;
    return v;
}

arg_list repeat(const anyval& first, const anyval& each, std::size_t n) {
    arg_list a{first};
    a.insert(a.end(), n, each);
    return a;
}

// How a function meets long arguments.
enum class work {
    // It walks entries that many arguments multiply: the arguments below
    // would keep it busy for minutes; under a short limit it stops in time.
    walks,
    // Its work grows with one text or list (a comparison, a copy, a number
    // read from a text): the arguments below are passed to the countdown, so
    // a loop of such calls reads the clock as often as a loop of short ones.
    long_piece,
    // Its work does not grow with its arguments.
    constant,
};

struct hostile_case {
    work kind;
    std::function<arg_list()> args;
};

const std::map<std::string, hostile_case>& cases() {
    static const std::map<std::string, hostile_case> c = [] {
        const long_values& v = values();
        std::map<std::string, hostile_case> m;
        auto walks = [&](const char* name, std::function<arg_list()> a) { m[name] = {work::walks, std::move(a)}; };
        auto piece = [&](const char* name, std::function<arg_list()> a) { m[name] = {work::long_piece, std::move(a)}; };
        auto constant = [&](const char* name) { m[name] = {work::constant, [] { return arg_list{}; }}; };
        // Every candidate is compared to its last byte: 8 MiB each, a million of them, four times.
        walks("FIND", [&] { return repeat(v.text_c, v.texts, 4); });
        // Four million entries a thousand times.
        walks("RANGE", [&] { return repeat(anyval_make_int(5), v.numbers, 1000); });
        for (const char* s : {"SUM", "SUM2", "AVG", "DISP", "STDEV", "STDEVN", "MAX", "MIN", "MAX_T", "MIN_T"})
            walks(s, [&] { return repeat(v.numbers, v.numbers, 999); });
        piece("LIST", [&] { return arg_list(std::size_t{1} << 20, v.text_b); });
        piece("INSERT", [&] { return arg_list{v.numbers, anyval_make_int(1), anyval_make_int(0)}; });
        piece("REMOVE", [&] { return arg_list{v.text_b, anyval_make_int(0)}; });
        piece("EXTRACT", [&] { return arg_list{v.numbers, anyval_make_int(1)}; });
        piece("STRCMP", [&] { return arg_list{v.text_b, v.text_c}; });
        piece("STRFIND", [&] { return arg_list{v.text_b, anyval_make_string("ac")}; });
        piece("IF", [&] { return arg_list{v.text_b, anyval_make_string("="), v.text_c, anyval_make_int(1), anyval_make_int(2)}; });
        piece("FORMAT", [&] { return arg_list{anyval_make_string("%d" + std::string(std::size_t{8} << 20, 'x')), v.digits}; });
        // A number read from a long text.
        for (const char* s : {"INT", "NUM", "CHR", "FLOOR", "CEIL", "ABS", "SQRT", "LOG", "LOG10", "EXP", "SIN", "COS",
                              "TAN", "ACOS", "ASIN", "ATAN", "INV"})
            piece(s, [&] { return arg_list{v.digits}; });
        for (const char* s : {"POW", "AND", "OR", "XOR", "SHL", "SHR"})
            piece(s, [&] { return arg_list{v.digits, v.digits}; });
        piece("MASK", [&] { return arg_list{v.digits, anyval_make_int(0), anyval_make_int(8)}; });
        piece("MKTIME", [&] { return arg_list{v.digits}; });
        piece("RTIME", [&] { return arg_list{v.digits, anyval_make_string("DAY")}; });
        piece("DTIME", [&] { return arg_list{v.digits, anyval_make_string("DAY")}; });
        piece("TIMESTR", [&] { return arg_list{anyval_make_string("%Y"), v.digits}; });
        // Counts, kinds, the argument itself, a constant.
        for (const char* s : {"SIZE", "ISINT", "ISNUM", "ISSTR", "ISVEC", "STR", "PI"}) constant(s);
        return m;
    }();
    return c;
}

struct call_outcome {
    bool ok;
    std::string error;
    double seconds;
};

call_outcome call_row(const evl_xfn_row& row, const arg_list& args) {
    evl_call_frame frame;
    std::string error;
    frame.error = &error;
    frame.args = anyval::adopt(anyval_new_vector());
    *frame.args->get_vector() = args;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = row.ops.call(nullptr, &frame);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {ok, error, took.count()};
}

std::vector<const evl_xfn_row*> table_rows() {
    std::vector<const evl_xfn_row*> rows;
    for (const evl_xfn_library_imp* lib : {&xfn_general_library, &xfn_logic_library})
        for (std::int32_t i = 0; i < lib->row_count; ++i) rows.push_back(&lib->rows[i]);
    return rows;
}

}  // namespace

// Each row says how its work meets long arguments; a new function needs its case.
TEST(XfnTimeLimit, EveryFunctionOfTheTablesHasItsCase) {
    std::set<std::string> named;
    for (const evl_xfn_row* row : table_rows()) {
        EXPECT_TRUE(cases().count(row->name)) << row->name;
        named.insert(row->name);
    }
    for (const auto& [name, c] : cases()) EXPECT_TRUE(named.count(name)) << name << " is in no table";
}

// A walk that would take minutes ends soon after the limit, refused with the
// run's time text. The bound is far below the walk and far above the limit.
TEST(XfnTimeLimit, WalksStopAtTheLimit) {
    for (const evl_xfn_row* row : table_rows()) {
        const hostile_case& c = cases().at(row->name);
        if (c.kind != work::walks) continue;
        SCOPED_TRACE(row->name);
        const arg_list args = c.args();
        call_outcome r;
        {
            run_clock_scope clock(std::chrono::milliseconds(100));
            r = call_row(*row, args);
            EXPECT_TRUE(run_clock_expired());
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, evl_time_spent_text);
        EXPECT_LT(r.seconds, 5.0);
    }
}

// In a run whose time is up but whose countdown still has steps left, one
// call on a long text or list passes enough work to the countdown to read the
// clock: the run is found past its limit at that call, not thousands of such
// calls later. A call that still gives its answer leaves the refusal to the
// next step; one that stops says so.
TEST(XfnTimeLimit, LongArgumentsReachTheCountdown) {
    for (const evl_xfn_row* row : table_rows()) {
        const hostile_case& c = cases().at(row->name);
        if (c.kind == work::constant) continue;
        SCOPED_TRACE(row->name);
        const arg_list args = c.args();
        call_outcome r;
        bool expired;
        {
            run_clock_scope clock(std::chrono::steady_clock::duration::zero());
            r = call_row(*row, args);
            expired = run_clock_expired();
        }
        EXPECT_TRUE(expired);
        if (!r.ok && c.kind == work::walks) {
            EXPECT_EQ(r.error, evl_time_spent_text);
        }
    }
}

// The same calls on short arguments in a run with time left give their
// answers, the countdown unread.
TEST(XfnTimeLimit, ShortArgumentsLeaveTheClockAlone) {
    run_clock_scope clock(std::chrono::steady_clock::duration::zero());
    const evl_xfn_row* find = nullptr;
    const evl_xfn_row* strcmp_row = nullptr;
    for (const evl_xfn_row* row : table_rows()) {
        if (row->name == std::string("FIND")) find = row;
        if (row->name == std::string("STRCMP")) strcmp_row = row;
    }
    ASSERT_TRUE(find && strcmp_row);
    const call_outcome f = call_row(*find, {anyval_make_string("b"), anyval_make_string("a"), anyval_make_string("b")});
    EXPECT_TRUE(f.ok);
    const call_outcome s = call_row(*strcmp_row, {anyval_make_string("a"), anyval_make_string("b")});
    EXPECT_TRUE(s.ok);
    EXPECT_FALSE(run_clock_expired());
}
