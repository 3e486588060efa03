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
#include "tests/support/plant_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/standalone_binding.h"
#include "tests/support/files.h"

namespace {

// Binds and evaluates as the template processor does: the runtime library
// first, then the general ones; "@name" reaches the variables.
class test_owner final : public knv_evl_owner {
public:
    test_owner() { library.set_owner(this); }
    ~test_owner() { release_bindings(bindings); }

    bool has_context() override { return context; }
    std::int32_t run_time() override { return context ? time : 0; }
    knv_evl_data_source* data_source() override { return context ? source : nullptr; }
    const char* template_folder() override { return folder.c_str(); }
    int loop_count(unsigned level) override { return level < 3 ? static_cast<int>(levels[level].size()) : 0; }
    bool loop_index(unsigned level, int position, std::int32_t& index) override {
        if (level >= 3 || position < 1 || position > loop_count(level)) return false;
        index = levels[level][static_cast<std::size_t>(position - 1)];
        return true;
    }
    std::int32_t change_counter(unsigned level) override { return level < 3 ? counters[level] : 0; }
    void put_message(const char* text) override { messages.emplace_back(text); }
    void bind_function(evl_user_function* f) override { bind_like_processor(f, &library, vars, bindings); }
    bool compute_expression(evl_user_function* f, anyval& result, std::string* error) override {
        return compute_like_processor(f, result, error);
    }

    rc_ptr<evl_user_function> compile(const std::string& text, const std::string& name = "VALUE") {
        auto f = evl_user_function::make();
        f->name = name;
        f->text = text;
        evl_compiler compiler;
        EXPECT_EQ(compiler.compile(f->text.data(), static_cast<int>(f->text.size()), f.get()), 0) << text;
        bind_function(f.get());
        return f;
    }
    void add_var(const std::string& name, const std::string& text) { vars.push_back(compile(text, name)); }
    // What the page would show, vectors as DEBUG shows them.
    std::string show(evl_user_function* f) {
        anyval v;
        std::string error;
        if (!compute_expression(f, v, &error)) return error;
        std::string out;
        format_debug_value(v.get(), out);
        return out;
    }
    std::string eval(const std::string& text) { return show(compile(text).get()); }

    knv_evl_library library;
    std::vector<rc_ptr<evl_user_function>> vars;
    std::vector<evl_xfn_binding> bindings;
    bool context = true;
    std::int32_t time = 1772366400;   // 2026-03-01T12:00:00
    knv_evl_data_source* source = nullptr;
    std::string folder;
    std::vector<std::int32_t> levels[3];
    std::int32_t counters[3] = {0, 0, 0};
    std::vector<std::string> messages;
};

struct text_case {
    const char* expr;
    const char* want;
};

void expect_all(test_owner& o, std::initializer_list<text_case> cases) {
    for (const text_case& c : cases) EXPECT_EQ(o.eval(c.expr), c.want) << c.expr;
}

}  // namespace

TEST(RuntimeLibrary, WithoutDataSource) {
    test_owner o;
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
    EXPECT_EQ(o.messages, (std::vector<std::string>{"DEBUG:a1.5[2,3]"}));
}

TEST(RuntimeLibrary, EmptyFilterAndDebugOfNothing) {
    test_owner o;
    auto f = o.compile("EFILTER()");
    anyval v;
    ASSERT_TRUE(o.compute_expression(f.get(), v, nullptr));
    auto* filter = dynamic_cast<knv_filter_ref*>(v.get());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->min_time, 0.0);
    EXPECT_EQ(filter->max_time, -1.0);
    EXPECT_EQ(filter->min_severity, 0);
    EXPECT_EQ(filter->max_severity, -1);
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
    expect_all(o, {{"var x = LIST(1, 2); x[0] = x; DEBUG(x);", "0"}});
    EXPECT_EQ(o.messages.back(), "DEBUG:[[...],2]");
    expect_all(o, {{"var a = LIST(3); var b = LIST(a, a); a[0] = b; DEBUG(b, 'z', LIST(b));", "0"}});
    EXPECT_EQ(o.messages.back(), "DEBUG:[[[...]],[[...]]]z[[[[...]],[[...]]]]");
    expect_all(o, {{"var a = LIST(); var i; for i = 1 to 100000 do a = LIST(a); DEBUG(a);", "0"}});
    const std::string& deep = o.messages.back();
    EXPECT_EQ(deep.size(), 6 + 2 * 100001u);
    EXPECT_EQ(deep.compare(0, 8, "DEBUG:[["), 0);
    // Sharing multiplies the text: it stops at its cap.
    expect_all(o, {{"var a = LIST('xxxxxxxx'); var i; for i = 1 to 40 do a = LIST(a, a); DEBUG(a);", "0"}});
    EXPECT_LE(o.messages.back().size(), knv_debug_max_bytes + 64);
    EXPECT_GT(o.messages.back().size(), knv_debug_max_bytes);
}

TEST(RuntimeLibrary, LoopIndexesAreCheckedAgainstTheOpenLoops) {
    test_owner o;
    expect_all(o, {{"IDX()", "#!CONTEXT#"}, {"ROW(1)", "#!CONTEXT#"}, {"COL(-1)", "#!CONTEXT#"}});
    o.levels[0] = {2, 5};
    o.levels[2] = {7};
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
    o.levels[0].back() = 6;
    EXPECT_EQ(o.show(f.get()), "5") << "the level did not report a change";
    ++o.counters[0];
    EXPECT_EQ(o.show(f.get()), "6");
    o.levels[1] = {1};
    ++o.counters[1];
    o.levels[0].back() = 9;
    EXPECT_EQ(o.show(f.get()), "6") << "another level changed";
}

class RuntimeLibraryData : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        ASSERT_TRUE(map.load(project.c_str()));
        source.attach(&map, &map);
        owner = std::make_unique<test_owner>();
        owner->source = &source;
        owner->folder = root;
    }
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
    EXPECT_EQ(s->value + s->acc.count + s->acc.sum + s->acc.sum_sq + s->acc.maximum + s->acc.minimum + s->acc.time_max +
                  s->acc.time_min,
              0.0);
}

TEST_F(RuntimeLibraryData, ReadsAreCachedPerCallNodeAndRun) {
    auto value = owner->compile("GETVAL(CHAN('TEMP1', 0, 'Boiler'))");
    auto series = owner->compile("SIZE(READVAL(CHAN('TEMP1', 0, 0), 1772355600, 1772355660))");
    auto events = owner->compile("SIZE(EVENTS(0))");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(owner->show(value.get()), "71.5");
        EXPECT_EQ(owner->show(series.get()), "4");
        EXPECT_EQ(owner->show(events.get()), "4");
    }
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 1);
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 1);
    EXPECT_EQ(qv_calls("IqvEventLog::RequestRecords"), 2) << "one page and the empty end";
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
    EXPECT_EQ(source.node_state(2), -1);
    qv_serve_host("127.0.0.254", root + "/Turbine");
    EXPECT_EQ(owner->eval("GETVAL(CHAN('SPEED', 0, 'Turbine'))"), "#GETVAL:ERROR#");
    source.reset_failed_nodes();
    EXPECT_EQ(owner->eval("GETVAL(CHAN('SPEED', 0, 'Turbine'))"), "3000");

    qv_fault hr;
    hr.hr = E_FAIL;
    qv_fault_set("IBwRegArchive::ReadRecords", hr);
    expect_all(*owner, {
                           {"RNSTAT(CHAN('TEMP1', 0, 0), 1772355600, 1772355660)", "#RSTAT:ERROR#"},
                           {"GETVAL(CHAN('TEMP1', 0, 0))", "#GETVAL:ERROR#"},
                           {"EVENTS(0)", "#EVENTS: ERROR#"},
                       });
    EXPECT_EQ(source.node_state(0), -1);
}

TEST_F(RuntimeLibraryData, ReadList) {
    write_file("list.txt", "\xEF\xBB\xBF" "1+1\r\n\r\n   'x'\n1+\n");  // a byte-order mark is no part of the first line
    write_file("values.txt", "GETVAL(CHAN('TEMP1', 0, 'Boiler'))\nNAME(7)\n");
    write_file("self.txt", "READLIST('self.txt')\n");
    const std::string abs = root + "/values.txt";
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
    EXPECT_EQ((*v->get_vector())[0]->type_code(), anyval_type_float);

    // A file that reads itself ends at the nesting limit with a text in each level.
    std::string shown = owner->eval("READLIST('self.txt')");
    EXPECT_NE(shown.find("nested too deeply"), std::string::npos) << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '['), knv_readlist_max_nesting) << shown;
}

// Only regular files are read: a FIFO that no one writes, a device that
// never ends, a folder and a file past the size limit fail at once, as a
// file that cannot be opened does.
TEST_F(RuntimeLibraryData, ReadListReadsOnlyRegularFilesWithinTheLimit) {
    ASSERT_EQ(::mkfifo((root + "/pipe.txt").c_str(), 0600), 0);
    std::filesystem::create_directories(root + "/folder.txt");
    {
        std::ofstream big(root + "/big.txt", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(knv_readlist_max_bytes));
        big.put('1');
    }
    for (const std::string& name : {root + "/pipe.txt", std::string("/dev/zero"), root + "/folder.txt", root + "/big.txt"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(owner->eval("READLIST('" + name + "')"), "#READLIST(" + name + ":-1):error opening file");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    }
}

namespace {

std::string help_unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::strlen(to)))
            s.replace(at, std::strlen(from), to);
    return s;
}

}  // namespace

// The demo plant (monitor/demo) as it stands when started at the help's moment,
// 2026-03-01 12:00:00 UTC, the run time of the test's reports: its values, and
// the hour of archive and events that it makes at its start.
class DemoPlant : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::path demo = fs::path(std::getenv("PAGEWELL_TEST_DATA")) / ".." / ".." / "monitor" / "demo";
        root = dir_.path();
        // Only what the demo ships: an archive left by a demo served from the source tree is not part of it.
        fs::create_directory(root + "/Plant");
        fs::copy_file(demo / "demo.qvp", root + "/demo.qvp");
        fs::copy_file(demo / "Plant" / "node.txt", root + "/Plant/node.txt");
        saved_tz = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
        qv_register_servers();
        qv_faults_reset();
        qv_set_node_clock(moment);
        qv_set_local_node(root + "/Plant");
        ASSERT_TRUE(map.load((root + "/demo.qvp").c_str()));
        source.attach(&map, &map);
        owner = std::make_unique<test_owner>();
        owner->source = &source;
        owner->folder = root;
        owner->time = moment;
    }
    void TearDown() override {
        owner.reset();
        source.detach();
        map.clear();
        qv_set_local_node("");
        qv_node_data::forget_all();
        qv_set_node_clock(0);
        if (saved_tz)
            setenv("TZ", saved_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static constexpr std::int32_t moment = 1772366400;
    temp_folder dir_;
    std::string root;
    std::optional<std::string> saved_tz;
    knv_project_map map;
    knv_runtime_data_source source;
    std::unique_ptr<test_owner> owner;
};

// The help's examples are computed, not written by hand: every row marked as
// an example gives the result the help states, on the demo plant.
TEST_F(DemoPlant, TheHelpsExamplesGiveTheirResults) {
    namespace fs = std::filesystem;
    fs::path help = fs::path(std::getenv("PAGEWELL_TEST_DATA")) / ".." / ".." / "res" / "help";
    // An example row: <tr class="ex"><td><code>EXPR</code></td><td><code>RESULT</code></td></tr>
    const std::string open = "<tr class=\"ex\"><td><code>", middle = "</code></td><td><code>",
                      close = "</code></td></tr>";
    int examples = 0;
    for (const auto& entry : fs::directory_iterator(help)) {
        if (entry.path().extension() != ".html") continue;
        std::string text = read_whole_file(entry.path());
        for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
            std::size_t e = at + open.size(), m = text.find(middle, e);
            std::size_t r = m == std::string::npos ? m : m + middle.size(), c = text.find(close, r);
            ASSERT_NE(c, std::string::npos) << entry.path().filename() << ": an example row without its end";
            std::string expr = help_unescape(text.substr(e, m - e)), want = help_unescape(text.substr(r, c - r));
            EXPECT_EQ(owner->eval(expr), want) << entry.path().filename() << ": " << expr;
            ++examples;
        }
    }
    EXPECT_GT(examples, 100);
}

// A demo that started earlier and ran on to the moment has the same archive
// and events over the hour before it as one started then: the help's examples
// over that hour hold for any demo read at that moment.
TEST_F(DemoPlant, RunningOnToTheMomentGivesTheSameHour) {
    owner->time = moment - 1800;
    qv_set_node_clock(moment - 1800);
    EXPECT_EQ(owner->eval("GETVAL(CHAN('TEMP', 0, 'Plant'))"), "65");
    EXPECT_EQ(owner->eval("SIZE(EVENTS('Plant'))"), "24");
    owner->time = moment;
    qv_set_node_clock(moment);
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
