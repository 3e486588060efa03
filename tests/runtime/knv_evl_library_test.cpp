/*
 * Checks the template functions of the runtime library as text in, text out: a formula is
 * compiled, bound to the library and to the test's variables, evaluated, and its printed value or
 * error text compared with the expected one. test_owner answers the library's questions about run
 * time, loops, folder and data source from plain fields, so a test steers a formula by changing
 * them. The first tests have no data source; the two fixtures load a project map, attach a source
 * to it, lend that source to the owner, and take the three apart in reverse. eval compiles anew
 * for each text, while show reuses a function already compiled, which the tests of cached results
 * depend on.
 */
#include "runtime/knv_evl_library.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "lang/evl_compile.h"
#include "lang/evl_expr.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"
#include "runtime/knv_data_source.h"
#include "tests/support/demo_plant.h"
#include "tests/support/help_statements.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/standalone_binding.h"
#include "tests/support/files.h"

namespace {

// Binds and evaluates as the template processor does: the runtime library
// first, then the general ones; "@name" reaches the variables.
class test_owner final : public knv_evl_owner {
public:
    // The library turns to this object for time, loops, data and messages, so it must have the
    // pointer before a formula is evaluated.
    test_owner() { library.set_owner(this); }
    // The body runs while the members still exist, so the bindings are released with the functions
    // and the library alive. Afterwards the members go in reverse order of declaration, bindings
    // before vars and vars before library.
    ~test_owner() { release_bindings(bindings); }

    bool has_context() override { return context; }
    std::int32_t run_time() override { return context ? time : 0; }
    knv_evl_data_source* data_source() override { return context ? source : nullptr; }
    const char* template_folder() override { return folder.c_str(); }
    // The level is unsigned, so the upper bound is the one check needed before levels is indexed.
    // A level past the third counts as having no open loop.
    int loop_count(unsigned level) override { return level < 3 ? static_cast<int>(levels[level].size()) : 0; }
    // Positions count from 1, the outermost loop: with levels[0] = {2, 5}, position 1 gives 2 and
    // position 2 gives 5. Position 0, negative positions and those past the open loops return
    // false and leave index untouched.
    bool loop_index(unsigned level, int position, std::int32_t& index) override {
        if (level >= 3 || position < 1 || position > loop_count(level)) return false;
        index = levels[level][static_cast<std::size_t>(position - 1)];
        return true;
    }
    // Nothing here raises a counter by itself. A test that edits levels after a formula has run
    // must also raise the counter of that level, or the formula keeps its old result.
    std::int32_t change_counter(unsigned level) override { return level < 3 ? counters[level] : 0; }
    void put_message(const char* text) override { messages.emplace_back(text); }
    void bind_function(evl_user_function* f) override { bind_like_processor(f, &library, vars, bindings); }
    bool compute_expression(evl_user_function* f, anyval& result, std::string* error) override {
        return compute_like_processor(f, result, error);
    }

    // The function owns its name and text, and the compiler is given the function's copy rather
    // than the caller's string. A compile error is recorded with EXPECT, so the function is still
    // bound and returned and the remaining cases of a table go on.
    rc_ptr<evl_user_function> compile(const std::string& text, const std::string& name = "VALUE") {
        auto f = evl_user_function::make();
        f->name = name;
        f->text = text;
        evl_compiler compiler;
        EXPECT_EQ(compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0) << text;
        bind_function(f.get());
        return f;
    }
    // The text is compiled and bound before the new function is appended, so at that moment vars
    // holds the earlier variables but not this one. Add a variable before the formulas that name
    // it.
    void add_var(const std::string& name, const std::string& text) { vars.push_back(compile(text, name)); }
    // What the page would show, vectors as DEBUG shows them.
    std::string show(evl_user_function* f) {
        // An evaluation that fails yields its error text in place of the value, so one table can
        // list values and errors side by side. The returned string alone does not tell which of
        // the two happened.
        anyval v;
        std::string error;
        if (!compute_expression(f, v, &error)) return error;
        std::string out;
        format_debug_value(v.get(), out);
        return out;
    }
    // The temporary function lives until show has returned its string, then goes. Results kept at
    // a call node therefore do not pass from one eval to the next; to observe them, keep the
    // result of compile and call show on it.
    std::string eval(const std::string& text) { return show(compile(text).get()); }

    knv_evl_library library;
    std::vector<rc_ptr<evl_user_function>> vars;
    std::vector<evl_xfn_binding> bindings;
    bool context = true;
    std::int32_t time = 1772366400;   // 2026-03-01T12:00:00
    // Borrowed: the fixture that sets it must keep the source alive until this owner is gone.
    knv_evl_data_source* source = nullptr;
    std::string folder;
    // One vector per loop kind, outermost loop first: IDX reads levels[0], ROW levels[1] and COL
    // levels[2].
    std::vector<std::int32_t> levels[3];
    std::int32_t counters[3] = {0, 0, 0};
    std::vector<std::string> messages;
};

// Holds bare pointers, so a text built with c_str() must outlive the comparison. Temporaries
// written inside the call to expect_all do, since they last until the end of that full expression.
struct text_case {
    const char* expr;
    const char* want;
};

// The cases run in order on one owner, so messages, variables and failed nodes left by one case
// are seen by the next. EXPECT lets the rest of the table run after a mismatch.
void expect_all(test_owner& o, std::initializer_list<text_case> cases) {
    for (const text_case& c : cases) EXPECT_EQ(o.eval(c.expr), c.want) << c.expr;
}

}  // namespace

TEST(RuntimeLibrary, WithoutDataSource) {
    test_owner o;
    // The pairs show the order of the checks: a wrong number of arguments is reported before the
    // absent data source, as NAME() and NAME(1) do. RNSTAT and RTSTAT share the prefix #RSTAT, and
    // lower-case getval is an unknown function. TIME() equals the owner's run time but is no
    // integer value, so ISINT gives 0. The eighth argument of EFILTER leaves no trace in the
    // result.
    expect_all(o, {
                      {"NAME(1)", "#NAME:NULL DATASRC#"},
                      {"NAME()", "#NAME:ARGS#"},
                      {"NODE(1)", "#NODE:NULL DATASRC#"},
                      {"OBJECT(1, 2, 3)", "#OBJECT:ARGS#"},
                      {"ATTR(1)", "#ATTR:NULL DATASRC#"},
                      {"CHCODE(1)", "#CHCODE:NULL DATASRC#"},
                      {"CHUNIT(1, 2)", "#CHUNIT:ARGS#"},
                      {"GETVAL(1)", "#GETVAL:NULL DATASRC#"},
                      {"READVAL(1)", "#READVAL:ARGS#"},
                      {"READVAL(1, 2)", "#READVAL:NULL DATASRC#"},
                      {"LASTVAL(1, 2, 3)", "#LASTVAL:NULL DATASRC#"},
                      {"RNSTAT(1, 2)", "#RSTAT:ARGS#"},
                      {"RTSTAT(1, 2, 3)", "#RSTAT:NULL DATASRC#"},
                      {"SELCHAN(5)", "#SELCHAN:ARGS#"},
                      {"SELCHAN(5, 1)", "#SELCHAN:NULL DATASRC#"},
                      {"SELCHAN('a', 'b', 'c')", "#SELCHAN:NULL DATASRC#"},
                      {"EVENTS(0)", "#EVENTS:NULL DATASRC#"},
                      {"CHAN()", "#CHAN:ARGS#"},
                      {"CHAN(1, 2, 3, 4, 5)", "#CHAN:ARGS#"},
                      {"CHAN('TEMP1', 0, 'Boiler')", "#CHAN:NULL DATASRC#"},
                      {"ETYPE(1)", "#ETYPE:ARGS#"},
                      {"SEVERITY()", "#SEVERITY:ARGS#"},
                      {"getval(1)", "#UNK:getval:#"},
                      {"TIME(12.5)", "12.5"},
                      {"TIME(-1)", "#TIME:ARG#"},
                      {"TIME('abc')", "#TIME:ARG#"},
                      {"TIME() - 1772366400", "0"}, {"ISINT(TIME())", "0"},
                      {"EFILTER(0, 0, 'x')", "#EFILTER:MIN_SEV#"},
                      {"EFILTER('t')", "#EFILTER:MIN_T#"},
                      {"EFILTER(1, 2, 3, 4, 'a', 'b', 'c', 'eighth')", "c"},
                      {"DEBUG('a', 1.5, LIST(2, 3))", "0"},
                  });
    // Compares the whole vector, so it also proves that no other case of the table wrote a
    // message.
    EXPECT_EQ(o.messages, (std::vector<std::string>{"DEBUG:a1.5[2,3]"}));
}

TEST(RuntimeLibrary, EmptyFilterAndDebugOfNothing) {
    test_owner o;
    auto f = o.compile("EFILTER()");
    anyval v;
    // ASSERT is needed here and at the cast below, because the later lines use the result through
    // a pointer.
    ASSERT_TRUE(o.compute_expression(f.get(), v, nullptr));
    // The pointer is borrowed from v, so v has to stay in scope while filter is used.
    auto* filter = dynamic_cast<knv_filter_ref*>(v.get());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->min_time, 0.0);
    // A maximum of -1 means no upper limit: EFILTER(0, -1, 400) in a later test still lets through
    // events with real times and a severity of 900.
    EXPECT_EQ(filter->max_time, -1.0);
    EXPECT_EQ(filter->min_severity, 0);
    EXPECT_EQ(filter->max_severity, -1);
    // The joined text is empty only when all three parts are, so one comparison covers them.
    EXPECT_EQ(filter->value + filter->channel_mask + filter->code_mask, "");
    EXPECT_EQ(o.eval("DEBUG()"), "0");
    EXPECT_EQ(o.messages.back(), "DEBUG:");
    std::string out;
    format_debug_value(nullptr, out);
    EXPECT_EQ(out, "(null)");
}

// A list inside itself shows as [...]; depth costs no stack.
TEST(RuntimeLibrary, DebugOfCyclicAndDeepLists) {
    test_owner o;
    // x becomes [x, 2]. The outer list is being written when x turns up again inside it, so that
    // inner place shows as [...] and the 2 still follows.
    expect_all(o, {{"var x = LIST(1, 2); x[0] = x; DEBUG(x);", "0"}});
    EXPECT_EQ(o.messages.back(), "DEBUG:[[...],2]");
    // After the assignment a is [b] and b is [a, a]. Writing b opens a twice, and each time the b
    // inside it is already open, giving [[[...]],[[...]]]. The second a is written in full, so the
    // mark stands for a list that is open at that point, not for one merely seen before. LIST(b)
    // adds one more pair of brackets.
    expect_all(o, {{"var a = LIST(3); var b = LIST(a, a); a[0] = b; DEBUG(b, 'z', LIST(b));", "0"}});
    EXPECT_EQ(o.messages.back(), "DEBUG:[[[...]],[[...]]]z[[[[...]],[[...]]]]");
    expect_all(o, {{"var a = LIST(); var i; for i = 1 to 100000 do a = LIST(a); DEBUG(a);", "0"}});
    // A reference into messages, good only until the next DEBUG adds an entry and may move the
    // strings. Both checks on it therefore come before the next expect_all.
    const std::string& deep = o.messages.back();
    // The loop wraps the empty list 100000 times, which makes 100001 lists with two brackets each,
    // after the six characters of "DEBUG:".
    EXPECT_EQ(deep.size(), 6 + 2 * 100001u);
    EXPECT_EQ(deep.compare(0, 8, "DEBUG:[["), 0);
    // Sharing multiplies the text: it stops at its cap.
    expect_all(o, {{"var a = LIST('xxxxxxxx'); var i; for i = 1 to 40 do a = LIST(a, a); DEBUG(a);", "0"}});
    // Forty doublings would write the eight letters 2^40 times. The text passes the cap slightly
    // before it ends, hence a lower bound at the cap and an upper bound with 64 bytes of room.
    EXPECT_LE(o.messages.back().size(), knv_debug_max_bytes + 64);
    EXPECT_GT(o.messages.back().size(), knv_debug_max_bytes);
}

TEST(RuntimeLibrary, LoopIndexesAreCheckedAgainstTheOpenLoops) {
    test_owner o;
    // With no loop open, no argument can name one: the default, a position from the outside and a
    // step outward fail alike.
    expect_all(o, {{"IDX()", "#!CONTEXT#"}, {"ROW(1)", "#!CONTEXT#"}, {"COL(-1)", "#!CONTEXT#"}});
    o.levels[0] = {2, 5};
    o.levels[2] = {7};
    // A positive argument counts from the outermost loop, while zero or a negative one steps
    // outward from the innermost. With two loops open, IDX(-1) is position 2 - 1 = 1, which holds
    // 2, and IDX(-2) would be position 0 and is refused. A text that is no number acts like 0. The
    // two extreme arguments make sure that this arithmetic does not wrap round into a valid
    // position.
    expect_all(o, {{"IDX()", "5"},
                   {"IDX(0)", "5"},
                   {"IDX(-1)", "2"},
                   {"IDX(1)", "2"},
                   {"IDX(2)", "5"},
                   {"IDX(3)", "#!CONTEXT#"},
                   {"IDX(-2)", "#!CONTEXT#"},
                   {"IDX(-2147483647)", "#!CONTEXT#"},
                   {"IDX(2147483647)", "#!CONTEXT#"},
                   {"IDX('x')", "5"},
                   {"COL()", "7"},
                   {"ROW()", "#!CONTEXT#"}});

    // The index is computed again only when its level changed.
    auto f = o.compile("IDX()");
    EXPECT_EQ(o.show(f.get()), "5");
    // The index changes but the counter does not, so the same compiled call must still give its
    // kept 5.
    o.levels[0].back() = 6;
    EXPECT_EQ(o.show(f.get()), "5") << "the level did not report a change";
    ++o.counters[0];
    EXPECT_EQ(o.show(f.get()), "6");
    // Raises the counter of level 1 while the index of level 0 changes unreported. IDX looks at
    // the counter of its own level, so it stays at 6 and does not pick up the 9.
    o.levels[1] = {1};
    ++o.counters[1];
    o.levels[0].back() = 9;
    EXPECT_EQ(o.show(f.get()), "6") << "another level changed";
}

class RuntimeLibraryData : public plant_fixture {
protected:
    // The base fixture goes first, since the project path and root used below come from it. If
    // loading the map fails, googletest skips the test body but still calls TearDown, which copes
    // with an owner that was never made.
    void SetUp() override {
        plant_fixture::SetUp();
        ASSERT_TRUE(map.load(project.c_str()));
        source.attach(&map, &map);
        owner = std::make_unique<test_owner>();
        owner->source = &source;
        // Relative names given to READLIST are looked up in this folder.
        owner->folder = root;
    }
    // The owner points to the source and the source to the map, so they are let go in that order,
    // before the base fixture clears its own part.
    void TearDown() override {
        owner.reset();
        source.detach();
        map.clear();
        plant_fixture::TearDown();
    }
    knv_project_map map;
    knv_runtime_data_source source;
    std::unique_ptr<test_owner> owner;
};

TEST_F(RuntimeLibraryData, NamesValuesAndReferences) {
    // CHAN takes name, attribute, node and object; the node may be a name or an index, and leaving
    // it out finds nothing. The printed time keeps six significant digits, so the next case
    // subtracts 10:00:00 to make the quarter second visible. READVAL with one time gives the value
    // in force then: 12 seconds past 09:00:00 that is the 61 stored at second 10. Two times give a
    // vector of the values between them. In a list of channels, one that cannot be read turns the
    // whole result into an error, not into a shorter vector.
    expect_all(*owner, {
                           {"NAME(CHAN('TEMP1', 0, 'Boiler'))", "TEMP1"},
                           {"NODE(CHAN('TEMP1', 0, 'Boiler'))", "Boiler"},
                           {"OBJECT(CHAN('FLOW', 0, 'Boiler', 'Feed'))", "Feed"},
                           {"NAME(OBJECT('Boiler', 'Feed'))", "Feed"},
                           {"ATTR(CHAN('LEVEL', 1, 'Boiler'))", "Level low"},
                           {"CHCODE(CHAN('TEMP1', 45, 'Boiler'))", "TI-101.S"},
                           {"CHUNIT(CHAN('TEMP1', 0, 0))", "deg C"},
                           {"NAME(5)", "#NAME: BAD CHANNEL#"},
                           {"OBJECT('Boiler', 'Nowhere')", "#OBJECT: BAD NAME#"},
                           {"OBJECT(5)", "#OBJECT: BAD CHANNEL#"},
                           {"CHAN('TEMP1')", "#CHAN:BAD CHANNEL#"},
                           {"CHAN('TEMP1', 0)", "#CHAN:BAD CHANNEL#"},
                           {"CHAN('NOSUCH', 0, 'Boiler')", "#CHAN:BAD CHANNEL#"},
                           {"GETVAL(CHAN('TEMP1', 0, 'Boiler'))", "71.5"},
                           {"GETVAL(CHAN('PUMP1', 45, 'Boiler'))", "3"},
                           {"GETVAL(CHAN('FLOW', 0, 'Boiler', 'Feed'))", "#GETVAL:ERROR#"},
                           {"TIME(GETVAL(CHAN('TEMP1', 0, 'Boiler')))", "1.77236e+009"},
                           {"TIME(GETVAL(CHAN('TEMP1', 0, 'Boiler'))) - 1772359200", "0.25"},
                           {"NAME(CHAN(GETVAL(CHAN('LEVEL', 0, 'Boiler'))))", "LEVEL"},
                           {"READVAL(CHAN('TEMP1', 0, 'Boiler'), 1772355612)", "61"},
                           {"LASTVAL(CHAN('TEMP1', 0, 'Boiler'), 1772355612)", "61"},
                           {"READVAL(CHAN('TEMP1', 0, 'Boiler'), 1772355600, 1772355660)", "[60.5,60.75,61,62]"},
                           {"READVAL(CHAN('TEMP1', 0, 'Boiler'), 'later')", "#READVAL:ERROR#"},
                           {"LASTVAL(CHAN('TEMP1', 0, 'Boiler'), 1772355612, 0.5)", "#LASTVAL:ERROR#"},
                           {"READVAL(LIST(CHAN('TEMP1', 0, 0), CHAN('PUMP1', 0, 0)), 1772355631)", "[62,0]"},
                           {"READVAL(LIST(CHAN('TEMP1', 0, 0), CHAN('SPEED', 0, 2)), 1772355631)", "#READVAL:ERROR#"},
                       });
}

TEST_F(RuntimeLibraryData, StatisticsSelectionsAndEvents) {
    // RNSTAT weighs each stored value alike: (60.5 + 60.75 + 61 + 62) / 4 = 61.0625. RTSTAT weighs
    // by seconds: 332.75 + 273.375 + 610 + 2480 = 3696.125, printed with six digits. A selection
    // of one channel is still no channel to NAME. The comma in the drum event belongs to its text,
    // so the full list has four events, not five. A second argument of EVENTS that is no filter,
    // such as 3, changes nothing.
    expect_all(*owner, {
                           {"RNSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660)", "4"},
                           {"AVG(RNSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660))", "61.0625"},
                           {"MAX_T(RNSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660)) - 1772355600", "20"},
                           // 60.5 for 5.5 s, 60.75 for 4.5 s, 61 for 10 s, 62 for 40 s up to the end.
                           {"RTSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660)", "60"},
                           {"SUM(RTSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660))", "3696.12"},
                           {"RNSTAT(CHAN('TEMP1', 0, 0), 1000, 2000)", "0"},
                           {"RNSTAT(CHAN('TEMP1', 0, 0), 'a', 2000)", "#RSTAT:ERROR#"},
                           {"SIZE(SELCHAN(OBJECT(0, 0), 0))", "3"},
                           {"SIZE(SELCHAN(0, 'Plant', 3))", "1"},
                           {"NAME(SELCHAN(0, 'Plant', 3))", "#NAME: BAD CHANNEL#"},
                           {"SELCHAN(5, 0)", "#SELCHAN:ARG#"},
                           {"SELCHAN(0, 0, 9)", "#SELCHAN:ERROR#"},
                           {"EVENTS('Boiler')", "[Temperature high,Pump tripped,Level low in the drum of boiler one, operator ch,Acknowledged]"},
                           {"EVENTS('Boiler', EFILTER(0, -1, 400))", "[Pump tripped,Level low in the drum of boiler one, operator ch]"},
                           {"EVENTS('Nowhere')", "#EVENTS: ERROR#"},
                           {"EVENTS('Boiler', 3)", "[Temperature high,Pump tripped,Level low in the drum of boiler one, operator ch,Acknowledged]"},
                       });
    owner->add_var("ev", "EVENTS('Boiler')");
    // Elements count from 0, so @ev[1] is the pump event and @ev[0] the temperature event of
    // 08:00:00.
    expect_all(*owner, {
                           {"ETYPE(@ev[1])", "2"},
                           {"SEVERITY(@ev[2])", "900"},
                           {"TIME(@ev[0]) - 1772352000", "0"},
                           {"NAME(CHAN(@ev[1]))", "PUMP1"},
                           {"CHAN(@ev[3])", "65535"},
                           {"CHAN(@ev[1])", "4"},
                       });

    // RNSTAT over an empty range: every field is 0.0.
    auto f = owner->compile("RNSTAT(CHAN('TEMP1', 0, 0), 1000, 2000)");
    anyval v;
    ASSERT_TRUE(owner->compute_expression(f.get(), v, nullptr));
    auto* s = dynamic_cast<evl_stat_value*>(v.get());
    ASSERT_NE(s, nullptr);
    // Adding the fields allows one comparison, and a field that is not a number would spoil the
    // sum and fail it too.
    EXPECT_EQ(s->value + s->acc.count + s->acc.sum + s->acc.sum_sq + s->acc.maximum + s->acc.minimum + s->acc.time_max +
                  s->acc.time_min,
              0.0);
}

TEST_F(RuntimeLibraryData, ReadsAreCachedPerCallNodeAndRun) {
    // The three functions are kept for the whole test, because the results are remembered in their
    // call nodes. Using eval here would compile new nodes and read again in each round.
    auto value = owner->compile("GETVAL(CHAN('TEMP1', 0, 'Boiler'))");
    auto series = owner->compile("SIZE(READVAL(CHAN('TEMP1', 0, 0), 1772355600, 1772355660))");
    auto events = owner->compile("SIZE(EVENTS(0))");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(owner->show(value.get()), "71.5");
        EXPECT_EQ(owner->show(series.get()), "4");
        EXPECT_EQ(owner->show(events.get()), "4");
    }
    // Three rounds of evaluation have cost a single read of the current value and of the archive.
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 1);
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 1);
    EXPECT_EQ(qv_calls("IqvEventLog::RequestRecords"), 2) << "one page and the empty end";
    // A changed run time is what marks a new run. The current value and the events are read again,
    // while the archive call has fixed start and end times and keeps its vector.
    owner->time += 60;
    EXPECT_EQ(owner->show(value.get()), "71.5");
    EXPECT_EQ(owner->show(series.get()), "4");
    EXPECT_EQ(owner->show(events.get()), "4");
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 2) << "a new run reads the current value again";
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 1) << "an archive period does not change";
    EXPECT_EQ(qv_calls("IqvEventLog::RequestRecords"), 4);
}

TEST_F(RuntimeLibraryData, AFailedNodeGivesErrorTextsForTheRestOfTheRun) {
    expect_all(*owner, {
                           {"NAME(CHAN('SPEED', 0, 'Turbine'))", "SPEED"},
                           {"GETVAL(CHAN('SPEED', 0, 'Turbine'))", "#GETVAL:ERROR#"},
                       });
    // NAME needs the project alone and succeeds, while GETVAL has to reach the node and marks it
    // as failed.
    EXPECT_EQ(source.node_state(2), -1);
    // The host can be reached from here on, yet the next GETVAL still fails: a node marked as
    // failed is not tried again until reset_failed_nodes clears the mark.
    qv_serve_host("127.0.0.254", root + "/Turbine");
    EXPECT_EQ(owner->eval("GETVAL(CHAN('SPEED', 0, 'Turbine'))"), "#GETVAL:ERROR#");
    source.reset_failed_nodes();
    EXPECT_EQ(owner->eval("GETVAL(CHAN('SPEED', 0, 'Turbine'))"), "3000");

    qv_fault hr;
    hr.hr = E_FAIL;
    qv_fault_set("IBwRegArchive::ReadRecords", hr);
    // The order matters. The fault is set for archive reads alone, so RNSTAT has to come first: it
    // marks node 0 as failed, and GETVAL and EVENTS then fail because of that mark.
    expect_all(*owner, {
                           {"RNSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660)", "#RSTAT:ERROR#"},
                           {"GETVAL(CHAN('TEMP1', 0, 0))", "#GETVAL:ERROR#"},
                           {"EVENTS(0)", "#EVENTS: ERROR#"},
                       });
    EXPECT_EQ(source.node_state(0), -1);
}

TEST_F(RuntimeLibraryData, ReadList) {
    write_file("list.txt", "\xEF\xBB\xBF" "1+1\r\n\r\n   'x'\n1+\n");  // a byte-order mark is no part of the first line
    // The second line fails on purpose: its error text becomes an element, and the value of the
    // first line is kept.
    write_file("values.txt", "GETVAL(CHAN('TEMP1', 0, 'Boiler'))\nNAME(7)\n");
    write_file("self.txt", "READLIST('self.txt')\n");
    const std::string abs = root + "/values.txt";
    // A relative name is joined to the owner's folder, and an absolute one is used as it is. The
    // line number -1 stands for the file as a whole, when there is no line to blame. A second
    // argument is ignored, but a first one that is no text is an error.
    expect_all(*owner, {
                           {"READLIST('list.txt')", ("[2,x,#READLIST(" + root + "/list.txt:4):syntax error]").c_str()},
                           {"READLIST('list.txt', 'ignored')", ("[2,x,#READLIST(" + root + "/list.txt:4):syntax error]").c_str()},
                           {("READLIST('" + abs + "')").c_str(), ("[71.5,#READLIST(" + abs + ":2):#NAME: BAD CHANNEL#]").c_str()},
                           {"READLIST('missing.txt')", ("#READLIST(" + root + "/missing.txt:-1):error opening file").c_str()},
                           {"READLIST()", "#READLIST:ARGS#"},
                           {"READLIST(5)", "#READLIST:ARGS#"},
                       });
    auto f = owner->compile("READLIST('list.txt')");
    anyval v;
    ASSERT_TRUE(owner->compute_expression(f.get(), v, nullptr));
    // The text "2" does not show the type, so the element itself is asked: 1+1 gives a float.
    EXPECT_EQ((*v->get_vector())[0]->type_code(), anyval_type_float);

    // A file that reads itself ends at the nesting limit with a text in each level.
    std::string shown = owner->eval("READLIST('self.txt')");
    EXPECT_NE(shown.find("nested too deeply"), std::string::npos) << shown;
    // Each level that is read adds one opening bracket, so their number is the depth reached
    // before the limit stops it.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '['), knv_readlist_max_nesting) << shown;
}

// Only regular files are read: a FIFO that no one writes, a device that
// never ends, a folder and a file past the size limit fail at once, as a
// file that cannot be opened does.
TEST_F(RuntimeLibraryData, ReadListReadsOnlyRegularFilesWithinTheLimit) {
    // Opening a FIFO to read normally waits for a writer, and none comes here.
    ASSERT_EQ(::mkfifo((root + "/pipe.txt").c_str(), 0600), 0);
    std::filesystem::create_directories(root + "/folder.txt");
    {
        std::ofstream big(root + "/big.txt", std::ios::binary);
        // Seeking to the limit and writing one byte makes the file one byte too long without
        // writing the rest. The block closes the stream, so the full size is on disk before
        // READLIST looks at it.
        big.seekp(static_cast<std::streamoff>(knv_readlist_max_bytes));
        big.put('1');
    }
    for (const std::string& name : {root + "/pipe.txt", std::string("/dev/zero"), root + "/folder.txt", root + "/big.txt"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(owner->eval("READLIST('" + name + "')"), "#READLIST(" + name + ":-1):error opening file");
        // The right text alone is not enough: a refusal that came only after reading for a long
        // time would pass without this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    }
}


// The demo plant (monitor/demo) as it stands when started at the help's moment,
// 2026-03-01 12:00:00 UTC, the run time of the test's reports: its values, and
// the hour of archive and events that it makes at its start.
class DemoPlant : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(map.load(plant.project().c_str()));
        source.attach(&map, &map);
        owner = std::make_unique<test_owner>();
        owner->source = &source;
        owner->folder = plant.folder();
        // The formulas count back from TIME(), so the run time has to be the moment for which the
        // demo's values were made.
        owner->time = moment;
    }
    // Same order as above, from the borrower to what it borrows. The plant is declared first and
    // so destroyed last, after all that reads from its folder.
    void TearDown() override {
        owner.reset();
        source.detach();
        map.clear();
    }
    static constexpr std::int32_t moment = demo_plant::moment;
    demo_plant plant;
    knv_project_map map;
    knv_runtime_data_source source;
    std::unique_ptr<test_owner> owner;
};

// The help's examples are computed, not written by hand: every row marked as
// an example gives the result the help states, on the demo plant.
TEST_F(DemoPlant, TheHelpsExamplesGiveTheirResults) {
    namespace fs = std::filesystem;
    // The environment variable must be set, because its value goes straight into a path. The help
    // pages lie two folders above it, under res/help.
    fs::path help = fs::path(std::getenv("PAGEWELL_TEST_DATA")) / ".." / ".." / "res" / "help";
    // An example row: <tr class="ex"><td><code>EXPR</code></td><td><code>RESULT</code></td></tr>
    const std::string open = "<tr class=\"ex\"><td><code>", middle = "</code></td><td><code>",
                      close = "</code></td></tr>";
    int examples = 0;
    for (const auto& entry : fs::directory_iterator(help)) {
        if (entry.path().extension() != ".html") continue;
        std::string text = read_whole_file(entry.path());
        // Takes the formula between open and middle and the result between middle and close, then
        // searches on from one character past the row's start.
        for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
            std::size_t e = at + open.size(), m = text.find(middle, e);
            // When middle is not found, npos is passed on as the start of the next search, which
            // then finds nothing either. The one check on c thus covers both missing parts.
            std::size_t r = m == std::string::npos ? m : m + middle.size(), c = text.find(close, r);
            ASSERT_NE(c, std::string::npos) << entry.path().filename() << ": an example row without its end";
            std::string expr = help_unescape(text.substr(e, m - e)), want = help_unescape(text.substr(r, c - r));
            EXPECT_EQ(owner->eval(expr), want) << entry.path().filename() << ": " << expr;
            ++examples;
        }
    }
    // Guards against an empty success: if the markup of the example rows changed, the loop would
    // find nothing and no comparison would fail.
    EXPECT_GT(examples, 100);
}

// What the error texts page says of CHAN's texts and of the time functions'.
TEST_F(DemoPlant, TheErrorTextsOfChanAndOfTheTimeFunctionsComeAsTheHelpSays) {
    // The statements of the help are named here next to the cases that prove them, so the wording
    // and the behaviour have to be changed together.
    expect_help_says("chan-bad-channel",
                     "CHAN found no such channel: the channel, its node or its object is not in the project. The attribute's "
                     "number is not looked up: CHAN('TEMP', 99, 'Plant') gives a reference, whose ATTR gives \"#ATTR: BAD "
                     "CHANNEL#\"");
    expect_help_says("error-mktime",
                     "MKTIME without a year, or with a part that does not read as an integer (a float counts cut toward zero, "
                     "a text when it holds a whole number); a date the calendar cannot hold");
    expect_help_says("error-rdtime",
                     "RTIME or DTIME: not two or three arguments; a unit that is none of the units, or a time moved to before "
                     "1970 or past what the calendar holds; a count that does not read as an integer (a float counts cut "
                     "toward zero); a t that is no time (a negative number, a text that is no number)");
    // DTIME(86400, 'DAY', 1.9) shows the cut toward zero: the count becomes 1 and one day back
    // from 86400 is 0, while 1.9 days would end before 1970 and fail as DTIME(0, 'DAY', 1) does. A
    // text must hold a whole number, so ' 2026 ' passes and '1.5' does not.
    expect_all(*owner, {
                           {"CHAN('NOSUCH', 0, 'Plant')", "#CHAN:BAD CHANNEL#"},
                           {"CHAN('TEMP', 0, 'Nowhere')", "#CHAN:BAD CHANNEL#"},
                           {"CHAN('TEMP', 0, 7)", "#CHAN:BAD CHANNEL#"},
                           {"CHAN('TEMP', 0, 'Plant', 'Nowhere')", "#CHAN:BAD CHANNEL#"},
                           {"NAME(CHAN('TEMP', 99, 'Plant'))", "TEMP"},
                           {"ATTR(CHAN('TEMP', 99, 'Plant'))", "#ATTR: BAD CHANNEL#"},
                           {"MKTIME()", "#MKTIME:ARG#"},
                           {"MKTIME(2026, 'x')", "#MKTIME:ARG#"},
                           {"MKTIME('2026.5')", "#MKTIME:ARG#"},
                           {"MKTIME(2026.9) == MKTIME(2026)", "1"},
                           {"MKTIME(' 2026 ') == MKTIME(2026)", "1"},
                           {"MKTIME(1e9)", "#MKTIME:BAD_TIME#"},
                           {"RTIME(0)", "#[RD]TIME:ARGS#"},
                           {"RTIME(0, 'XX')", "#[RD]TIME:ERR#"},
                           {"RTIME(0, 5)", "#[RD]TIME:ERR#"},
                           {"DTIME(0, 'DAY', 1)", "#[RD]TIME:ERR#"},
                           {"DTIME(86400, 'DAY', 1.9)", "0"},
                           {"DTIME(86400, 'DAY', '1.5')", "#[RD]TIME:IDX#"},
                           {"DTIME(86400, 'DAY', 'x')", "#[RD]TIME:IDX#"},
                           {"RTIME(-1, 'DAY')", "#BAD_TIME#"},
                           {"RTIME('abc', 'DAY')", "#BAD_TIME#"},
                           // The texts of a wrong call.
                           {"STRFIND(1, 2)", "#STRFIND:ARG#"},
                           {"STRCMP('a')", "#STRCMP#"},
                           {"INSERT(5, 1)", "#INSERT:ARGS#"},
                           {"IF(1, '==', 1, 'a')", "#IF():ARGS#"},
                       });
}

// What the help says of archives that hold nothing, of FORMAT's and TIMESTR's
// errors, of LIST's vectors and of DEBUG's text, checked against the program.
TEST_F(DemoPlant, TheHelpsStatementsOnEmptyArchivesErrorsAndVectorsHold) {
    expect_help_says("archive-before",
                     "Before the first value of the archive READVAL and LASTVAL give 0 with the time 0 (1970-01-01 00:00 UTC), "
                     "not an error; a span without values gives an empty vector");
    expect_help_says("archive-nothing",
                     "An archive that holds nothing there is no error: READVAL and LASTVAL give 0 with the time 0 "
                     "(1970-01-01), RNSTAT and RTSTAT a count of 0, whose MAX is 0");
    expect_help_says("stat-empty",
                     "A span without archived values gives a count of 0: SUM, MAX, MIN, MAX_T and MIN_T of it give 0 and AVG "
                     "gives a value that is not a number, not an error");
    owner->add_var("t", "CHAN('TEMP', 0, 'Plant')");
    // Three days back lies well before the demo's archive begins.
    owner->add_var("before", "TIME() - 3 * 86400");
    // The value 0 alone could be a measurement; its time of 0 shows that nothing was found. The
    // average divides zero by a count of zero, and -1.#IND is how older Microsoft C runtimes print
    // such a result.
    expect_all(*owner, {
                           {"READVAL(@t, @before)", "0"},
                           {"LASTVAL(@t, @before)", "0"},
                           {"LASTVAL(@t, @before, 0)", "0"},
                           {"TIME(READVAL(@t, @before))", "0"},
                           {"TIME(LASTVAL(@t, @before))", "0"},
                           {"READVAL(@t, @before, @before + 600)", "[]"},
                           {"RNSTAT(@t, @before, @before + 600)", "0"},
                           {"RTSTAT(@t, @before, @before + 600)", "0"},
                           {"SUM(RNSTAT(@t, @before, @before + 600))", "0"},
                           {"MAX(RNSTAT(@t, @before, @before + 600))", "0"},
                           {"MIN(RNSTAT(@t, @before, @before + 600))", "0"},
                           {"MAX_T(RNSTAT(@t, @before, @before + 600))", "0"},
                           {"MIN_T(RTSTAT(@t, @before, @before + 600))", "0"},
                           {"AVG(RNSTAT(@t, @before, @before + 600))", "-1.#IND"},
                       });

    expect_help_says("format-errors",
                     "A format that is no text gives \"#FORMAT():FMT#\"; a format without a conversion, with more than one or "
                     "with another one (%o, %c), and a value that does not suit the conversion, give \"#FORMAT():ERR#\"");
    expect_help_says("error-format",
                     "FORMAT: not two arguments; a format that is no text; no value given; a format without exactly one "
                     "conversion that FORMAT knows, or a value that does not suit it");
    expect_help_says("timestr-errors",
                     "A format with a conversion that strftime does not know (%Q) gives an empty text; a t that is no time (a "
                     "text that is no number, a negative number) gives \"#TIMESTR():ERR#\"");
    expect_help_says("error-timestr",
                     "TIMESTR: not two arguments; a format that is no text; no time given; a time that is no time (a text "
                     "that is no number, a negative number) or that the calendar cannot hold. A conversion that strftime "
                     "does not know gives an empty text, not an error");
    // '%%' is a literal percent sign and no conversion, so '100%%' has none and fails, while
    // '%d%%' has exactly one and works. An unknown conversion empties the whole text: '%Y %Q'
    // loses its year as well. A text holding a number is accepted as a time, and 86400 still falls
    // in 1970.
    expect_all(*owner, {
                           {"FORMAT('%d')", "#FORMAT():ARGS#"},
                           {"FORMAT(1, 1)", "#FORMAT():FMT#"},
                           {"FORMAT('abc', 1)", "#FORMAT():ERR#"},
                           {"FORMAT('100%%', 1)", "#FORMAT():ERR#"},
                           {"FORMAT('%.1f %d', 2.5)", "#FORMAT():ERR#"},
                           {"FORMAT('%o', 8)", "#FORMAT():ERR#"},
                           {"FORMAT('%c', 65)", "#FORMAT():ERR#"},
                           {"FORMAT('%d', 'x')", "#FORMAT():ERR#"},
                           {"FORMAT('%d%%', 5)", "5%"},
                           {"TIMESTR('%Y')", "#TIMESTR():ARGS"},
                           {"TIMESTR(5, 0)", "#TIMESTR():FMT#"},
                           {"TIMESTR('%Y', 'yesterday')", "#TIMESTR():ERR#"},
                           {"TIMESTR('%Y', -1)", "#TIMESTR():ERR#"},
                           {"TIMESTR('%Y', 1e300)", "#TIMESTR():ERR#"},
                           {"TIMESTR('%Q', 0)", ""},
                           {"TIMESTR('%Y %Q', 0)", ""},
                           {"TIMESTR('%Y', '86400')", "1970"},
                       });

    expect_help_says("list-call",
                     "A call whose arguments stay the same gives the same vector each time it runs again, so a vector filled "
                     "element by element starts from a copy of its own");
    expect_help_says("list-shared",
                     "A call keeps its result while its arguments stay the same, so LIST() gives the same vector each time "
                     "its expression runs, in every round of a loop, every row of a table and every call of a template "
                     "function; an element assignment changes that vector in place, and the next run finds it as the last "
                     "one left it. To fill a vector anew each time, start from a copy of your own, var v = LIST(); v = "
                     "EXTRACT(v, 0);, or add with v = INSERT(v, x), which changes no vector in place");
    // A template function: the bare LIST() gives all its calls one vector.
    owner->add_var("bare", "var v = LIST(); var i; for i = 1 to ARGS[0] do v[SIZE(v)] = i; v;");
    // EXTRACT from 0 copies the vector, so the assignments leave the one kept by LIST() empty.
    // Writing to v[SIZE(v)], one past the last element, lengthens the vector by one.
    owner->add_var("own", "var v = LIST(); v = EXTRACT(v, 0); var i; for i = 1 to ARGS[0] do v[SIZE(v)] = i; v;");
    owner->add_var("added", "var v = LIST(); var i; for i = 1 to ARGS[0] do v = INSERT(v, i); v;");
    // With @bare both calls fill the same vector: the first leaves two elements, the second adds
    // three, and a and b both show 5. @own and @added build a new vector per call, hence 2 and 3.
    // In the last case, writing 9 into a leaves the 1 in b, even though both calls had the same
    // argument.
    expect_all(*owner, {
                           {"var a = @bare(2); var b = @bare(3); SIZE(a) + ' ' + SIZE(b);", "5 5"},
                           {"var a = @own(2); var b = @own(3); SIZE(a) + ' ' + SIZE(b);", "2 3"},
                           {"var a = @added(2); var b = @added(3); SIZE(a) + ' ' + SIZE(b);", "2 3"},
                           {"var a = @own(2); var b = @own(2); a[0] = 9; a[0] + ' ' + b[0];", "9 1"},
                       });

    expect_help_says("debug-text",
                     "DEBUG gives 0 and writes \"DEBUG:\" and its arguments, without separators, to the run's messages: a "
                     "line of the daily log after \"Template file:\", and of render's standard error");
    // The check below compares the whole vector, so it must start empty.
    owner->messages.clear();
    EXPECT_EQ(owner->eval("DEBUG('a', 1.5, LIST(2, 3))"), "0");
    EXPECT_EQ(owner->messages, (std::vector<std::string>{"DEBUG:a1.5[2,3]"}));
}

// A demo that started earlier and ran on to the moment has the same archive
// and events over the hour before it as one started then: the help's examples
// over that hour hold for any demo read at that moment.
TEST_F(DemoPlant, RunningOnToTheMomentGivesTheSameHour) {
    owner->time = moment - 1800;
    // The run time and the node's clock are set separately and have to agree, or TIME() would
    // point to a span that the plant has not reached or has already left behind.
    qv_set_node_clock(moment - 1800);
    EXPECT_EQ(owner->eval("GETVAL(CHAN('TEMP', 0, 'Plant'))"), "65");
    EXPECT_EQ(owner->eval("SIZE(EVENTS('Plant'))"), "24");
    owner->time = moment;
    qv_set_node_clock(moment);
    // Both clocks now stand half an hour later. The event count grows from 24 to 37, so the 13 new
    // ones are added to those already there. The archive holds a value every ten seconds: 6 in the
    // last minute and 60 in the last ten.
    expect_all(*owner, {
                           {"READVAL(CHAN('TEMP', 0, 'Plant'), TIME() - 60, TIME())", "[56.1832,57.5,58.8989,60.3647,61.8813,63.4321]"},
                           {"READVAL(CHAN('TEMP', 0, 'Plant'), TIME())", "65"},
                           {"RNSTAT(CHAN('TEMP', 0, 0), TIME() - 600, TIME())", "60"},
                           {"SUM(RTSTAT(CHAN('PRESSURE', 0, 0), TIME() - 300, TIME()))", "1025"},
                           {"SIZE(EVENTS('Plant', EFILTER(TIME() - 3599)))", "25"},
                           {"var e = EVENTS('Plant', EFILTER(TIME() - 900)); SEVERITY(e[1]);", "900"},
                           // The half hour before the start is there too.
                           {"SIZE(EVENTS('Plant'))", "37"},
                           {"RNSTAT(CHAN('TEMP', 0, 0), TIME() - 5400, TIME())", "539"},
                       });
}
