#include <gtest/gtest.h>

#include "tests/lang/evl_both_ways.h"
#include "tests/lang/evl_tree_util.h"

using namespace evl_tree;

namespace {

int g_twice_calls = 0;
std::int32_t g_epoch = 0;
evl_user_function* g_reenter_target = nullptr;
int g_reenter_depth = 0;
int g_reenter_max = 0;

bool fail_with(evl_call_frame* f, const char* text) {
    if (f->error) f->error->assign(text);
    return false;
}

anyval arg(evl_call_frame* f, std::size_t i) {
    anyval_vector* v = f->args ? f->args->get_vector() : nullptr;
    return v && i < v->size() ? (*v)[i] : anyval();
}

bool x_twice(void*, evl_call_frame* f) {
    ++g_twice_calls;
    anyval a = arg(f, 0);
    std::int32_t n = 0;
    if (a) a->get_int(n);
    f->result = anyval_make_int(2 * n);
    f->stamp = 0;
    return true;
}
bool x_other(void*, evl_call_frame* f) {
    f->result = anyval_make_string("second row");
    return true;
}
bool x_notext(void*, evl_call_frame*) { return false; }
bool x_novalue(void*, evl_call_frame*) { return true; }
bool x_fails(void*, evl_call_frame* f) { return fail_with(f, "#FAILS#"); }
bool x_epoch(void*, evl_call_frame* f) {
    f->result = anyval_make_int(g_epoch);
    f->stamp = g_epoch;
    return true;
}
bool epoch_valid(void*, std::int32_t stamp) { return stamp == g_epoch; }
// Evaluates a user function from inside a library call, as a file read that
// is compiled and evaluated can.
bool x_reenter(void*, evl_call_frame* f) {
    ++g_reenter_depth;
    if (g_reenter_depth > g_reenter_max) g_reenter_max = g_reenter_depth;
    evl_call_frame inner;
    inner.args = anyval::adopt(anyval_new_vector());
    inner.error = f->error;
    const bool ok = g_reenter_target->call(&inner);
    --g_reenter_depth;
    f->result = inner.result;
    return ok;
}

// Evaluates the target with no arguments and answers 0 whatever happens.
bool x_swallow(void*, evl_call_frame* f) {
    evl_call_frame inner;
    std::string ignored;
    inner.error = &ignored;
    g_reenter_target->call(&inner);
    f->result = anyval_make_int(0);
    return true;
}

const evl_xfn_row test_rows[] = {
    {"TWICE", {evl_xfn_no_release, evl_xfn_always_valid, x_twice}},
    {"NOTEXT", {evl_xfn_no_release, evl_xfn_always_valid, x_notext}},
    {"NOVALUE", {evl_xfn_no_release, evl_xfn_always_valid, x_novalue}},
    {"FAILS", {evl_xfn_no_release, evl_xfn_always_valid, x_fails}},
    {"EPOCH", {evl_xfn_no_release, epoch_valid, x_epoch}},
    {"REENTER", {evl_xfn_no_release, evl_xfn_always_valid, x_reenter}},
    {"TWICE", {evl_xfn_no_release, evl_xfn_always_valid, x_other}},
    {"SWALLOW", {evl_xfn_no_release, evl_xfn_always_valid, x_swallow}},
};
constinit evl_xfn_library_imp test_library(test_rows, 8);

rc_ptr<evl_user_function> bound(std::string name, node tree, std::initializer_list<evl_user_function*> users = {}) {
    auto f = function(std::move(name), std::move(tree));
    bind_calls(f.get(), &test_library, users);
    return f;
}

class EvlCalls : public evl_both_ways {
protected:
    void SetUp() override {
        evl_both_ways::SetUp();
        g_twice_calls = 0;
        g_epoch = 0;
    }
};

}  // namespace

EVL_BOTH_WAYS(EvlCalls);

TEST_P(EvlCalls, LookupIsExactAndTheFirstRowWins) {
    evl_xfn_binding b{&evl_user_function_ops, &b};
    EXPECT_TRUE(test_library.lookup("TWICE", 5, b));
    EXPECT_EQ(b.ops, &test_rows[0].ops);
    EXPECT_EQ(b.ctx, nullptr);
    EXPECT_FALSE(test_library.lookup("twice", 5, b));
    EXPECT_EQ(b.ops, nullptr);
    EXPECT_FALSE(test_library.lookup("TWIC", 4, b));

    // Unbound calls, lower case among them, fail with the name.
    auto f = bound("T", op<evl_expr_binary_add>(call("twice", {num(1)}), call("FOO")));
    EXPECT_EQ(run(f.get()).text(), "#UNK:twice:#");
    EXPECT_EQ(run(bound("T", call("FOO")).get()).text(), "#UNK:FOO:#");
}

TEST_P(EvlCalls, CalleeFailureTexts) {
    EXPECT_EQ(run(bound("T", call("NOTEXT")).get()).text(), "#UNEXP:ERR#");
    EXPECT_EQ(run(bound("T", call("NOVALUE")).get()).text(), "#UNEXP:NULL#");
    EXPECT_EQ(run(bound("T", call("FAILS")).get()).text(), "#FAILS#");
    // A failing argument stops the call before the callee runs, and its text stays.
    auto f = bound("T", call("TWICE", {call("FAILS")}));
    EXPECT_EQ(run(f.get()).text(), "#FAILS#");
    EXPECT_EQ(g_twice_calls, 0);
    // A text already written is never replaced by "#UNEXP:ERR#".
    outcome o;
    o.error = "#EARLIER#";
    evl_call_frame frame;
    frame.error = &o.error;
    auto g = bound("T", call("NOTEXT"));
    EXPECT_FALSE(g->call(&frame));
    EXPECT_EQ(o.error, "#EARLIER#");
}

TEST_P(EvlCalls, CallResultsAreKeptUntilAnArgumentChanges) {
    cell x = new_cell();
    x->value = anyval_make_int(1);
    node changing = call("TWICE", {rd(x)});
    node fixed = call("TWICE", {num(5)});
    auto f = bound("T", seq({changing, op<evl_expr_binary_add>(rd(x), fixed)}));
    EXPECT_EQ(run(f.get()).text(), "11");
    EXPECT_EQ(g_twice_calls, 2);
    EXPECT_EQ(run(f.get()).text(), "11");
    EXPECT_EQ(g_twice_calls, 2);
    x->value = anyval_make_int(3);
    x->invalidate_readers();
    EXPECT_EQ(run(f.get()).text(), "13");
    EXPECT_EQ(g_twice_calls, 3);  // only the call that reads x ran again
    EXPECT_EQ(text_of(changing->result), "6");
}

TEST_P(EvlCalls, UserFunctionsTakeArgsAndReuseResults) {
    // F: ARGS[0] * 2, called as @F(3) then @F(4).
    cell n = new_cell();
    auto f = evl_user_function::make();
    f->name = "F";
    f->set_body(op<evl_expr_binary_mul>(at(rd(f->args), num(0)), num(2)));
    auto caller = bound("C", seq({set(n, ucall("F", {num(3)})), op<evl_expr_binary_add>(rd(n), ucall("F", {num(4)}))}),
                        {f.get()});
    EXPECT_EQ(run(caller.get()).text(), "14");
    EXPECT_EQ(text_of(n->value), "6");

    // G: TWICE(5) keeps its call's value; every call answers the kept value with one stamp.
    auto g = bound("G", call("TWICE", {num(5)}));
    outcome first = run(g.get()), second = run(g.get());
    EXPECT_EQ(first.text(), "10");
    EXPECT_EQ(second.value.get(), first.value.get());
    EXPECT_EQ(second.stamp, first.stamp);
    EXPECT_EQ(g_twice_calls, 1);
    EXPECT_TRUE(g->is_valid(first.stamp));

    // Evaluated directly (no argument vector), ARGS has no value.
    EXPECT_EQ(run(f.get()).text(), "#NVAL#");
}

TEST_P(EvlCalls, StaleCallsReEvaluateAndCount) {
    // H: if ARGS[0] then TWICE(1) else 7. The branch never runs, so its call
    // is stale on every call and the body counts a change each time.
    auto h = evl_user_function::make();
    h->name = "H";
    node inner = call("TWICE", {num(1)});
    h->add_dependency(rc_ptr<evl_expr_fncall>::share(static_cast<evl_expr_fncall*>(inner.get())));
    h->set_body(if_(at(rd(h->args), num(0)), inner, num(7)));
    bind_calls(h.get(), &test_library);
    for (int k = 1; k <= 3; ++k) {
        outcome o = run(h.get(), vec({anyval_make_int(0)}));
        EXPECT_EQ(o.text(), "7");
        EXPECT_EQ(h->change_count, k);
        EXPECT_EQ(o.stamp, k);
    }
    EXPECT_FALSE(h->is_valid(2));

    // A call whose stamp expires makes the caller call again; the callee then
    // counts a change and the caller takes the new value.
    auto e = bound("E", call("EPOCH"));
    auto c = bound("C", ucall("E"), {e.get()});
    // The first call finds its inner call without a result: one change.
    EXPECT_EQ(run(c.get()).text(), "0");
    EXPECT_EQ(e->change_count, 1);
    EXPECT_EQ(run(c.get()).text(), "0");
    EXPECT_EQ(e->change_count, 1);
    g_epoch = 4;
    EXPECT_FALSE(e->is_valid(1));
    EXPECT_EQ(run(c.get()).text(), "4");
    EXPECT_EQ(e->change_count, 2);
}

TEST_P(EvlCalls, CyclesAreRefusedAndBodylessFunctionsFail) {
    auto a = evl_user_function::make(), b = evl_user_function::make(), c = evl_user_function::make();
    auto self = evl_user_function::make();
    a->name = "A";
    b->name = "B";
    c->name = "C";
    self->name = "S";
    for (auto& [fn, callee] : {std::pair{a.get(), "B"}, {b.get(), "C"}, {c.get(), "B"}, {self.get(), "S"}}) {
        node n = op<evl_expr_binary_add>(num(1), ucall(callee));
        std::vector<rc_ptr<evl_expr_fncall>> calls;
        collect_calls(n.get(), calls);
        for (auto& k : calls) fn->add_dependency(k);
        fn->set_body(n);
        bind_calls(fn, nullptr, {a.get(), b.get(), c.get(), self.get()});
    }
    EXPECT_FALSE(evl_calls_itself(a.get()));
    EXPECT_TRUE(evl_calls_itself(b.get()));
    EXPECT_TRUE(evl_calls_itself(c.get()));
    EXPECT_TRUE(evl_calls_itself(self.get()));
    for (auto* f : {b.get(), c.get(), self.get()}) f->flags |= evl_user_function::refused;
    EXPECT_EQ(run(a.get()).text(), "#RECURS:B#");

    auto empty = evl_user_function::make();
    empty->name = "X";
    EXPECT_EQ(run(empty.get()).text(), "#BADFN:X#");
    auto d = bound("D", num(1));
    d->clear();
    d->name = "D";
    EXPECT_EQ(run(d.get()).text(), "#BADFN:D#");
}

TEST_P(EvlCalls, ClearedBodyLeavesNoReaderOnTheArgsCell) {
    auto f = evl_user_function::make();
    f->name = "F";
    f->set_body(op<evl_expr_binary_add>(at(rd(f->args), num(0)), at(rd(f->args), num(1))));
    EXPECT_EQ(run(f.get(), vec({anyval_make_int(1), anyval_make_int(2)})).text(), "3");
    EXPECT_EQ(f->args->readers.size(), 2u);
    // Replacing and clearing the body drop the readers with the nodes, so the
    // next store into ARGS touches no freed node.
    f->set_body(rd(f->args));
    EXPECT_EQ(f->args->readers.size(), 1u);
    f->clear_body();
    EXPECT_TRUE(f->args->readers.empty());
    f->set_body(at(rd(f->args), num(0)));
    EXPECT_EQ(run(f.get(), vec({anyval_make_string("again")})).text(), "again");
}

TEST_P(EvlCalls, CallsBackThroughALibraryStopAtTheDepthLimit) {
    auto f = bound("F", call("REENTER"));
    g_reenter_target = f.get();
    g_reenter_depth = g_reenter_max = 0;
    EXPECT_FALSE(evl_calls_itself(f.get()));  // no "@" cycle to refuse
    outcome o = run(f.get());
    EXPECT_EQ(o.text(), "#RECURS:F#");
    EXPECT_EQ(g_reenter_max, evl_user_function::max_call_depth);
    // The depth count unwinds: a plain call works again afterwards.
    auto g = bound("G", num(2));
    EXPECT_EQ(run(g.get()).text(), "2");
    g_reenter_target = nullptr;
}

TEST_P(EvlCalls, ReturnEndsAtTheCalleesRoot) {
    cell s = new_cell();
    auto r = bound("R", seq({ret(str("early")), str("late")}));
    auto c = bound("C", seq({set(s, ucall("R")), op<evl_expr_binary_add>(rd(s), str("+after"))}), {r.get()});
    EXPECT_EQ(run(c.get()).text(), "early+after");
}

TEST_P(EvlCalls, ReentryThatEmptiesAnOperandFailsCleanly) {
    // F: ARGS + SWALLOW(). The re-entered F fails on its missing ARGS and
    // leaves the left operand without a result before the outer F reads it.
    auto f = evl_user_function::make();
    f->name = "F";
    node c = call("SWALLOW");
    f->add_dependency(rc_ptr<evl_expr_fncall>::share(static_cast<evl_expr_fncall*>(c.get())));
    f->set_body(op<evl_expr_binary_add>(rd(f->args), c));
    bind_calls(f.get(), &test_library);
    g_reenter_target = f.get();
    EXPECT_EQ(run(f.get(), vec({nullptr})).text(), "#UNEXP:NULL#");
    g_reenter_target = nullptr;
}
