/*
 * Checks the data source that answers the template language's questions about channels, archives
 * and events from a project map and the runtimes of its nodes. A call takes a channel reference,
 * finds its node, connects it on first need and then asks the runtime for current values, archive
 * pages or events. Each node has a state: 0 untried, 1 connected, -1 failed; a failed node is left
 * alone until the failed ones are reset. Most tests use the simulated runtime with files written
 * beforehand, so a test has to write its files before the first call that connects. The last test
 * registers a scripted runtime whose archive gives wrong answers.
 */
#include "runtime/knv_data_source.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "monitor/api/qv_settings.h"
#include "tests/support/plant_fixture.h"

namespace {
// These three make temporary values. In a call such as f(str("x").get()) the temporary lives until
// the full expression ends, so the raw pointer must not be kept longer.
anyval str(const char* s) { return anyval_make_string(s); }
anyval num(int v) { return anyval_make_int(v); }
anyval fnum(double v) { return anyval_make_float(v); }

// 2026-03-01T09:00:00 UTC, the start of the Boiler fixture's archive.
constexpr double t0 = 1772355600.0;

// A missing value or one that is no number gives NaN, which equals nothing, so a comparison with
// it fails instead of passing by chance.
double value_of(const anyval& v) {
    double d = NAN;
    if (v) v->get_double(d);
    return d;
}
}  // namespace

class DataSourceTest : public plant_fixture {
protected:
    // The project is loaded but the source is not attached, which lets a test write its own node
    // files or look at the detached state first.
    void SetUp() override {
        plant_fixture::SetUp();
        ASSERT_TRUE(map.load(project.c_str()));
    }
    // The source was attached to pointers into the map, so it lets go of them before the map is
    // cleared.
    void TearDown() override {
        source.detach();
        map.clear();
        plant_fixture::TearDown();
    }
    // The map serves as both arguments, each in a different role.
    void attach() { source.attach(&map, &map); }
    // Replaces the Boiler archive before anything reads it.
    void set_archive(const std::string& text) {
        // A line of the text holds the second, the channel, the attribute and the value. The text
        // is then built into the binary file that the runtime reads.
        write_file("Boiler/archive.txt", text);
        std::string error;
        ASSERT_TRUE(qv_build_archive(root + "/Boiler/archive.txt", root + "/Boiler/archive.bin", error)) << error;
    }
    // A failed lookup is reported here and gives an empty value. The node is given by name, while
    // other calls in these tests give it by its index.
    anyval chan(const char* name, int attribute = 0, const char* node = "Boiler") {
        anyval out;
        EXPECT_TRUE(source.make_channel_ref(str(name).get(), num(attribute).get(), str(node).get(), nullptr, out)) << name;
        return out;
    }
    // The count starts at 99, so a call that reports success without filling in the result is
    // noticed. Mode 0 adds up plain records, mode 1 weighs values by the time they were in force.
    xfn_stat_accumulator stats(const anyval& ref, double t1, double t2, int mode, bool expect = true) {
        xfn_stat_accumulator acc;
        acc.count = 99;
        EXPECT_EQ(source.statistics(ref.get(), fnum(t1).get(), fnum(t2).get(), mode, &acc), expect);
        return acc;
    }

    knv_project_map map;
    knv_runtime_data_source source;
};

TEST_F(DataSourceTest, AttachMakesOneUntriedNodePerProjectNode) {
    EXPECT_EQ(source.node_count(), 0);
    anyval out;
    EXPECT_FALSE(source.make_channel_ref(str("TEMP1").get(), num(0).get(), num(0).get(), nullptr, out)) << "detached";
    attach();
    ASSERT_EQ(source.node_count(), 3);
    // The old text shows that node_host overwrites its argument: both the node without a host and
    // the index out of range must give an empty one.
    std::string host = "stale";
    source.node_host(2, host);
    EXPECT_EQ(host, "127.0.0.254");
    source.node_host(0, host);
    EXPECT_EQ(host, "");
    source.node_host(7, host);
    EXPECT_EQ(host, "");
    // The indexes -1 and 3 lie outside the three nodes and read as 0, the same as a node not yet
    // tried.
    for (int i : {-1, 0, 1, 2, 3}) EXPECT_EQ(source.node_state(i), 0) << i;
    EXPECT_NE(source.project_node(0), nullptr);
    EXPECT_EQ(source.node_archive(0), nullptr) << "no connection is made for it";
    // No server was asked for, so attaching and the queries above have made no connection.
    EXPECT_EQ(qv_calls("IqvChBrowser::GetServerCount"), 0);
}

TEST_F(DataSourceTest, ReferencesNamesAndCurrentValues) {
    attach();
    anyval temp = chan("TEMP1");
    ASSERT_TRUE(temp);
    EXPECT_EQ(source.node_state(0), 1) << "naming a channel connects its node";
    EXPECT_NE(source.node_archive(0), nullptr);
    anyval out;
    // All six questions share one signature, so a table of member pointers runs the same checks on
    // each.
    struct {
        bool (knv_runtime_data_source::*op)(anyval_imp*, anyval&);
        const char* want;
    } names[] = {{&knv_runtime_data_source::channel_name, "TEMP1"}, {&knv_runtime_data_source::node_name, "Boiler"},
                 {&knv_runtime_data_source::object_name, "Plant"},  {&knv_runtime_data_source::attr_name, "Value"},
                 {&knv_runtime_data_source::channel_code, "TI-101"}, {&knv_runtime_data_source::channel_unit, "deg C"}};
    for (auto& n : names) {
        ASSERT_TRUE((source.*n.op)(temp.get(), out)) << n.want;
        EXPECT_EQ(*out->get_string(), n.want);
        // The variable still holds the text of the successful call, so the check after this one
        // shows that a failure empties it.
        EXPECT_FALSE((source.*n.op)(num(3).get(), out)) << "a plain number is no reference";
        EXPECT_FALSE(out);
    }

    ASSERT_TRUE(source.current_value(temp.get(), out));
    EXPECT_DOUBLE_EQ(value_of(out), 71.5);
    anyval t;
    // The value object also carries the time of its reading, here 3600.25 s after t0.
    ASSERT_TRUE(static_cast<knv_data_value*>(out.get())->time_value(t));
    EXPECT_NEAR(value_of(t), t0 + 3600.25, 1e-6);
    ASSERT_TRUE(source.current_value(chan("PUMP1", 45).get(), out));
    EXPECT_EQ(out->type_code(), anyval_type_float);
    EXPECT_DOUBLE_EQ(value_of(out), 3.0);

    // A channel the node does not know answers S_FALSE: the read fails, the node stays connected.
    anyval unknown;
    ASSERT_TRUE(source.make_channel_ref(str("FLOW").get(), num(0).get(), num(0).get(), str("Feed").get(), unknown));
    EXPECT_FALSE(source.current_value(unknown.get(), out));
    EXPECT_EQ(source.node_state(0), 1);

    anyval object;
    ASSERT_TRUE(source.make_object_ref(str("Boiler").get(), str("Feed").get(), object));
    auto* r = static_cast<knv_chan_ref*>(object.get());
    EXPECT_EQ(r->address.object, 5);
    // A reference to an object has no channel, which is written as -1.
    EXPECT_EQ(r->address.channel, -1);
    EXPECT_FALSE(source.make_object_ref(str("Boiler").get(), str("Nowhere").get(), object));
    EXPECT_FALSE(source.make_channel_ref(str("NOSUCH").get(), num(0).get(), num(0).get(), nullptr, object));
    EXPECT_FALSE(source.make_channel_ref(str("TEMP1").get(), num(0).get(), num(1).get(), nullptr, object)) << "node 1 is missing";
}

TEST_F(DataSourceTest, ValuesAtOneTime) {
    attach();
    anyval temp = chan("TEMP1"), pump = chan("PUMP1"), speed;
    ASSERT_TRUE(source.make_channel_ref(str("SPEED").get(), num(0).get(), num(2).get(), nullptr, speed));
    anyval out;
    qv_faults_reset();
    // No record has to lie at the time asked for: the last value before t0 + 12 still holds there.
    ASSERT_TRUE(source.read_value_at(temp.get(), fnum(t0 + 12).get(), nullptr, out));
    EXPECT_DOUBLE_EQ(value_of(out), 61.0) << "the value in force at the time";

    anyval both;
    // Both references belong to node 0, so a single call to the archive can answer the list, in
    // the order of its elements.
    anyval_set_vector(both, 0);
    both->get_vector()->push_back(temp);
    both->get_vector()->push_back(pump);
    ASSERT_TRUE(source.read_value_at(both.get(), fnum(t0 + 31).get(), num(0).get(), out)) << "x = 0 is no time";
    ASSERT_EQ(out->get_vector()->size(), 2u);
    EXPECT_DOUBLE_EQ(value_of((*out->get_vector())[0]), 62.0);
    EXPECT_DOUBLE_EQ(value_of((*out->get_vector())[1]), 0.0);
    // One call for the single reference and one for the pair make 2.
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadValuesAt"), 2);

    // An x of 0 or no x at all means that only one time is given; 0.5 is refused.
    EXPECT_FALSE(source.read_value_at(temp.get(), fnum(t0).get(), fnum(0.5).get(), out));
    EXPECT_FALSE(source.read_value_at(temp.get(), str("soon").get(), nullptr, out));
    EXPECT_FALSE(source.read_value_at(num(5).get(), fnum(t0).get(), nullptr, out));
    // SPEED belongs to node 2, and one list cannot be split over two archives, so the whole read
    // fails.
    both->get_vector()->push_back(speed);
    EXPECT_FALSE(source.read_value_at(both.get(), fnum(t0).get(), nullptr, out)) << "references of two nodes";
    // The number takes the place of SPEED, so the list now fails for its kind of element and not
    // for its node.
    both->get_vector()->back() = num(0);
    EXPECT_FALSE(source.read_value_at(both.get(), fnum(t0).get(), nullptr, out)) << "an element that is no reference";

    anyval none;
    anyval_set_vector(none, 0);
    ASSERT_TRUE(source.read_value_at(none.get(), fnum(t0).get(), nullptr, out));
    EXPECT_TRUE(out->get_vector()->empty());
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadValuesAt"), 2) << "an empty list asks nothing";
}

TEST_F(DataSourceTest, SeriesPageByThousandTwentyFourAndKeepAtMostSixtyFiveThousand) {
    std::ostringstream a;
    // TEMP1 gets one record per second with values 0 to 99 over and over, so a record lost or
    // repeated shifts the times after it.
    for (int i = 0; i < 70000; ++i) a << (1000000 + i) << " 3 0 " << i % 100 << "\n";
    // Exactly one full page of channel 4 after the others.
    for (int i = 0; i < 1024; ++i) a << (2000000 + i) << " 4 0 " << i << " i\n";
    set_archive(a.str());
    attach();
    anyval temp = chan("TEMP1"), pump = chan("PUMP1"), out;

    qv_faults_reset();
    ASSERT_TRUE(source.read_values_between(pump.get(), fnum(2000000).get(), fnum(2001100).get(), out));
    ASSERT_EQ(out->get_vector()->size(), 1024u);
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 2) << "a full page asks for the next one, which is empty";
    EXPECT_DOUBLE_EQ(value_of(out->get_vector()->back()), 1023.0);

    qv_faults_reset();
    ASSERT_TRUE(source.read_values_between(temp.get(), fnum(1000000).get(), fnum(1100000).get(), out));
    const anyval_vector& v = *out->get_vector();
    ASSERT_EQ(v.size(), 65536u);
    // The 70000 records fill 68 pages of 1024, which is 69632, and the 69th page brings the
    // remaining 368 and, being short, ends the read.
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 69) << "paging goes on past the kept values";
    // These indexes are the first value, the two sides of the first page boundary and the last
    // value kept.
    for (std::size_t i : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{65535}}) {
        anyval t;
        static_cast<knv_data_value*>(v[i].get())->time_value(t);
        EXPECT_DOUBLE_EQ(value_of(t), 1000000.0 + static_cast<double>(i)) << "no record lost or repeated at " << i;
    }
    auto* first = static_cast<knv_data_value_imp*>(v[0].get());
    EXPECT_EQ(first->address.channel, 3);
    EXPECT_EQ(first->address.node, 0);

    // The same statistics over it see every record.
    xfn_stat_accumulator acc = stats(temp, 1000000, 1100000, 0);
    // The limit of 65536 applies to the list of values and not to the statistics. The 70000
    // records are 700 rounds of 0 to 99, and each round adds up to 4950.
    EXPECT_EQ(acc.count, 70000.0);
    EXPECT_EQ(acc.sum, 700.0 * 4950.0);
}

TEST_F(DataSourceTest, AFullPageEndingAtTheLargestKeyEndsTheRead) {
    std::ostringstream a;
    // Every record has the largest 32-bit second and attribute 63, and the channels run from 64512
    // to 65535, so the page ends at the highest key of all.
    for (int i = 0; i < 1024; ++i) a << "4294967295 " << (64512 + i) << " 63 1\n";
    set_archive(a.str());
    attach();
    qv_faults_reset();
    anyval out;
    knv_chan_ref* refs[1024];
    std::vector<anyval> keep;
    for (int i = 0; i < 1024; ++i) {
        // The list keep owns the references while refs holds plain pointers to them. Growing the
        // list moves the handles but not the objects, so the pointers stay valid.
        keep.push_back(anyval::adopt(knv_chan_ref::create(knv_chan_addr{0, 0, static_cast<std::int16_t>(64512 + i), 63, 0})));
        refs[i] = static_cast<knv_chan_ref*>(keep.back().get());
    }
    knv_time t1{4294967295u, 0}, t2{4294967295u, 500};
    // The node is asked directly because the project has no such channels to make references from.
    // A full page normally calls for another one, but the key after this last one would wrap round
    // to the start.
    ASSERT_TRUE(source.data_node(0)->read_series(refs, 1024, &t1, &t2, out));
    EXPECT_EQ(out->get_vector()->size(), 1024u);
    EXPECT_EQ(qv_calls("IBwRegArchive::ReadRecords"), 1) << "no key follows the last record";
}

TEST_F(DataSourceTest, PlainAndTimeWeightedStatistics) {
    set_archive("101 3 0 3\n102 3 0 5\n103 3 0 5\n104 3 0 1\n"
                "200 4 0 2 i\n"   // valid at 206 when the period starts there
                "206 4 0 2 i\n212 4 0 4 i\n"
                "300 7 0 9\n");
    attach();
    anyval temp = chan("TEMP1"), pump = chan("PUMP1"), level = chan("LEVEL");

    // The values 3, 5, 5 and 1 give the sum 14 and the squares 9 + 25 + 25 + 1 = 60.
    xfn_stat_accumulator a = stats(temp, 100, 110, 0);
    EXPECT_EQ(a.count, 4);
    EXPECT_EQ(a.sum, 14);
    EXPECT_EQ(a.sum_sq, 60);
    EXPECT_EQ(a.maximum, 5);
    EXPECT_EQ(a.time_max, 102) << "ties keep the earlier record";
    EXPECT_EQ(a.minimum, 1);
    EXPECT_EQ(a.time_min, 104);

    // 2 from 206 to 212, 4 from 212 to the end at 216.
    a = stats(pump, 206, 216, 1);
    // The count is in seconds here: 6 s of 2 and 4 s of 4 give 10, the sum 12 + 16 = 28 and the
    // squares 24 + 64 = 88. Extremes are dated at the end of their interval, so the maximum gets
    // 216 and the minimum 212.
    EXPECT_EQ(a.count, 10);
    EXPECT_EQ(a.sum, 28);
    EXPECT_EQ(a.sum_sq, 88);
    EXPECT_EQ(a.maximum, 4);
    EXPECT_EQ(a.time_max, 216);
    EXPECT_EQ(a.minimum, 2);
    EXPECT_EQ(a.time_min, 212);
    // The value in force at the start counts from there, without a record of its own.
    a = stats(pump, 203, 209, 1);
    // The record of 200 supplies the 2 in force at 203, and the record at 206 repeats it: 3 s and
    // 3 s of 2 make 6 and 12.
    EXPECT_EQ(a.count, 6);
    EXPECT_EQ(a.sum, 12);

    // The only record of LEVEL is at 300, after the period, so neither mode finds anything. That
    // counts as success with zeros and not as a failure.
    for (int mode : {0, 1}) {
        a = stats(level, 100, 110, mode);
        EXPECT_EQ(a.count, 0) << "no value at the start and no record: all zero";
        EXPECT_EQ(a.sum + a.sum_sq + a.maximum + a.minimum + a.time_max + a.time_min, 0);
    }
    // A negative end time and a plain number in place of a reference are both refused.
    stats(temp, 100, -5, 0, false);
    stats(num(3), 100, 110, 0, false);
}

TEST_F(DataSourceTest, Selections) {
    // A line names the channel, the attribute, f or i for the kind of number, and the value. The
    // selection kinds tested below look at attributes 7 and 4 of the three channels.
    write_file("Boiler/node.txt",
               "time 2026-03-01T10:00:00\n"
               "value 3 7 f 2.9\nvalue 4 7 i 5\nvalue 7 7 f -1\n"
               "value 3 4 f 0\nvalue 4 4 i 65536\nvalue 7 4 f 0.5\n");
    attach();
    // The -99 marks a refused call, so that it differs from a selection that succeeds and is
    // empty.
    auto select = [&](anyval node, anyval object, int kind) {
        anyval out;
        std::vector<int> chans;
        if (!source.select_channels(node.get(), object.get(), num(kind).get(), out)) return std::vector<int>{-99};
        for (auto& e : *out->get_vector()) chans.push_back(static_cast<knv_chan_ref*>(e.get())->address.channel);
        return chans;
    };
    EXPECT_EQ(select(str("Turbine"), num(0), 0), (std::vector<int>{1})) << "kind 0 needs no connection";
    // Kind 0 was answered from the project alone, so the node is still untried; the next kind
    // needs current values and has to connect.
    EXPECT_EQ(source.node_state(2), 0);
    EXPECT_EQ(select(str("Turbine"), num(0), 7), (std::vector<int>{-99})) << "the runtime cannot be reached";
    EXPECT_EQ(source.node_state(2), -1);

    qv_faults_reset();
    EXPECT_EQ(select(num(0), str("Plant"), 7), (std::vector<int>{4, 7})) << "2.9 truncates to 2, -1.0 is 65535";
    // The three channels of the object are asked for together, not one by one.
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 1) << "one read for the object";
    EXPECT_EQ(select(num(0), str("Plant"), 8), (std::vector<int>{4, 7}));
    EXPECT_EQ(select(num(0), str("Plant"), 5), (std::vector<int>{}));
    // Attribute 4: 65536 keeps its low 16 bits (0), 0.5 truncates to 0.
    EXPECT_EQ(select(num(0), str("Plant"), 1), (std::vector<int>{3, 4, 7}));
    EXPECT_EQ(select(num(0), str("Plant"), 2), (std::vector<int>{}));

    anyval out;
    ASSERT_TRUE(source.select_channels(num(0).get(), num(0).get(), num(0).get(), out));
    ASSERT_EQ(out->get_vector()->size(), 3u);
    // The list follows the order of the project's channels, so the second one is PUMP1, whose type
    // 1 marks an integer channel.
    auto* pump = static_cast<knv_chan_ref*>((*out->get_vector())[1].get());
    EXPECT_EQ(pump->address.type, 1);
    EXPECT_EQ(pump->address.attribute, 0);
    EXPECT_EQ(pump->address.object, 0);
    // The kinds run from 0 to 8, so these are the nearest values on either side.
    for (int kind : {-1, 9}) EXPECT_EQ(select(num(0), num(0), kind), (std::vector<int>{-99}));
    EXPECT_FALSE(source.select_channels(num(0).get(), num(0).get(), str("x").get(), out));
    EXPECT_EQ(select(num(0), str("Nowhere"), 0), (std::vector<int>{-99}));
}

TEST_F(DataSourceTest, Events) {
    attach();
    anyval out;
    ASSERT_TRUE(source.read_events(str("Boiler").get(), nullptr, out));
    const anyval_vector& v = *out->get_vector();
    ASSERT_EQ(v.size(), 4u);
    auto* e0 = static_cast<knv_event_ref*>(v[0].get());
    EXPECT_EQ(e0->value, "Temperature high");
    EXPECT_EQ(e0->address.channel, 3);
    EXPECT_EQ(e0->severity, 100);
    EXPECT_EQ(e0->type, 1);
    EXPECT_DOUBLE_EQ(e0->time, t0 - 3600);
    EXPECT_EQ(static_cast<knv_event_ref*>(v[1].get())->address.type, 1) << "PUMP1 is an integer channel";
    auto* e3 = static_cast<knv_event_ref*>(v[3].get());
    EXPECT_EQ(e3->address.channel, -1) << "a channel the project does not know";
    EXPECT_EQ(e3->value, "Acknowledged");

    // create hands over a reference and adopt takes it without adding another, so the pointer
    // releases the filter at the end.
    rc_ptr<knv_filter_ref> f = rc_ptr<knv_filter_ref>::adopt(knv_filter_ref::create());
    f->min_severity = 400;
    // Both limits have to be met. The first event, with severity 100 at t0 - 3600, misses both.
    f->min_time = t0 - 1800;
    ASSERT_TRUE(source.read_events(num(0).get(), f.get(), out));
    ASSERT_EQ(out->get_vector()->size(), 2u);
    EXPECT_EQ(static_cast<knv_event_ref*>((*out->get_vector())[0].get())->severity, 500);
    // Without clearing, the severity and time limits would still apply together with the channel
    // mask.
    f->clear();
    f->channel_mask = "T*";
    ASSERT_TRUE(source.read_events(num(0).get(), f.get(), out));
    EXPECT_EQ(out->get_vector()->size(), 1u);
    EXPECT_FALSE(source.read_events(str("Nowhere").get(), nullptr, out));
}

TEST_F(DataSourceTest, AFailedNodeIsNotTriedAgainWithinTheRun) {
    attach();
    anyval speed, out;
    // The host does not answer: the reference is made from the project, the node is marked.
    ASSERT_TRUE(source.make_channel_ref(str("SPEED").get(), num(0).get(), str("Turbine").get(), nullptr, speed));
    EXPECT_EQ(source.node_state(2), -1);
    // The host would answer from now on, so the two failures after this come from the mark on the
    // node and not from the network.
    qv_serve_host("127.0.0.254", root + "/Turbine");
    EXPECT_FALSE(source.current_value(speed.get(), out));
    EXPECT_FALSE(source.read_value_at(speed.get(), fnum(t0).get(), nullptr, out));
    EXPECT_EQ(qv_calls("IqvChBrowser::GetServerCount"), 0) << "no attempt within the run";
    // This turns failed nodes back into untried ones; the next call that needs the node connects
    // it.
    source.reset_failed_nodes();
    EXPECT_EQ(source.node_state(2), 0);
    ASSERT_TRUE(source.current_value(speed.get(), out)) << "the next run tries again";
    EXPECT_DOUBLE_EQ(value_of(out), 3000.0);
    EXPECT_EQ(source.node_state(2), 1);

    // A failed call marks a connected node and disconnects it; a status alone does not.
    anyval temp = chan("TEMP1");
    qv_fault status;
    // A status means the archive was reached and refused the request, so only the read fails and
    // the connection is kept.
    status.status = 3;
    qv_fault_set("IBwRegArchive::ReadRecords", status);
    EXPECT_FALSE(source.read_values_between(temp.get(), fnum(t0).get(), fnum(t0 + 60).get(), out));
    EXPECT_EQ(source.node_state(0), 1);
    qv_fault hr;
    hr.hr = E_FAIL;
    qv_fault_set("IBwRegArchive::ReadRecords", hr);
    EXPECT_FALSE(source.read_values_between(temp.get(), fnum(t0).get(), fnum(t0 + 60).get(), out));
    EXPECT_EQ(source.node_state(0), -1);
    // The archive is gone together with the connection, and the current value asked for next fails
    // because of the mark alone.
    EXPECT_EQ(source.node_archive(0), nullptr);
    EXPECT_FALSE(source.current_value(temp.get(), out));
    qv_fault_set("IqvKNV::ReadCurrent", hr);
    source.reset_failed_nodes();
    // This call meets the fault set for ReadCurrent and uses it up. Node 2 is marked for it, while
    // node 0 stays untried until the archive read below connects it again.
    EXPECT_FALSE(source.current_value(speed.get(), out));
    EXPECT_EQ(source.node_state(2), -1) << "ReadCurrent failed";
    EXPECT_EQ(source.node_state(0), 0);
    ASSERT_TRUE(source.read_values_between(temp.get(), fnum(t0).get(), fnum(t0 + 60).get(), out));
    EXPECT_EQ(out->get_vector()->size(), 4u) << "attribute 0 of TEMP1 in the first minute";

    // A browser with no server is no usable runtime.
    source.disconnect_all();
    qv_fault_set("IqvChBrowser::GetServerCount", hr);
    EXPECT_FALSE(source.current_value(temp.get(), out));
    EXPECT_EQ(source.node_state(0), -1);
}

TEST(LocalHost, NamesOfThisComputer) {
    char name[256] = {};
    // One byte less than the array is offered, so the zero at its end survives even if a long name
    // is cut off without one.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string upper = name;
    // The name is put into capitals letter by letter to show that case does not matter in the
    // comparison.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    EXPECT_TRUE(is_local_host(nullptr));
    EXPECT_TRUE(is_local_host(""));
    EXPECT_TRUE(is_local_host(name));
    EXPECT_TRUE(is_local_host(upper.c_str()));
    // One more character at the end must not match, so the whole name counts and not just its
    // beginning.
    EXPECT_FALSE(is_local_host((std::string(name) + "x").c_str()));
    EXPECT_FALSE(is_local_host("127.0.0.254"));
}

namespace {
// A runtime whose archive answers what the test scripts, including what a
// sound runtime never would.
class scripted_runtime final : public com_object<IqvKNV, IqvChBrowser, IBwRegArchive> {
public:
    // These are handed out whatever period or channel is asked for, which lets a test place a
    // record outside the period.
    std::vector<knv_arc_record> records;
    bool claim = false;   // report claimed_count in place of the records given
    int claimed_count = 0;

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT ReadCurrent(int, knv_value_request*, DWORD*, WORD*) override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT WriteValue(int, WORD, BYTE, int) override { return E_NOTIMPL; }
    HRESULT Reserved11(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved12(WORD, int, int) override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    // The object serves as its own archive. The cast picks one of its several bases, as a direct
    // conversion to IUnknown would be ambiguous, and the caller owns the reference added.
    HRESULT GetArchive(IUnknown** out) override {
        *out = static_cast<IqvKNV*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT Reserved16(int, int) override { return E_NOTIMPL; }
    HRESULT GetState(WORD* state) override {
        *state = 1;
        return S_OK;
    }

    // Connecting asks for the number of servers, so at least one has to be reported for the node
    // to count as usable.
    HRESULT GetServerCount(int* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT GetServerInfo(int, knv_server_info*) override { return E_NOTIMPL; }
    HRESULT GetChannelCount(WORD, int*) override { return E_NOTIMPL; }
    HRESULT GetChannelInfos(WORD, int, knv_channel_info*) override { return E_NOTIMPL; }
    HRESULT GetServerInfos(int*, knv_server_info**) override { return E_NOTIMPL; }
    HRESULT GetAllChannelInfos(knv_server_info*, int*, knv_channel_info**) override { return E_NOTIMPL; }
    HRESULT Reserved9(int, knv_channel_info*, std::int32_t*, int) override { return E_NOTIMPL; }
    HRESULT Reserved10(int, int, std::int32_t*, int) override { return E_NOTIMPL; }
    HRESULT GetServerName(knv_server_info*) override { return E_NOTIMPL; }
    HRESULT GetChannelInfo(knv_channel_info*) override { return E_NOTIMPL; }
    HRESULT Reserved13(WORD*) override { return E_NOTIMPL; }
    HRESULT Reserved14(WORD, int, WORD*) override { return E_NOTIMPL; }
    HRESULT Reserved15(WORD, WORD*) override { return E_NOTIMPL; }

    HRESULT GetTimeRange(knv_time*, knv_time*, int*) override { return E_NOTIMPL; }
    HRESULT GetChannelList(WORD, int, int*, WORD*, int*) override { return E_NOTIMPL; }
    // The copy is held to max, so the caller's page is not overrun; only the count told to the
    // caller can be wrong.
    HRESULT ReadRecords(knv_arc_key*, knv_arc_key*, std::int32_t, knv_arc_channel_list*, knv_arc_attr_list*, int max,
                        int* count, knv_arc_record* out, int* status) override {
        int n = std::min<int>(max, static_cast<int>(records.size()));
        std::copy(records.begin(), records.begin() + n, out);
        *count = claim ? claimed_count : n;
        *status = 0;
        return S_OK;
    }
    HRESULT ReadValuesAt(knv_time, knv_time, int count, WORD*, std::int32_t, knv_arc_attr_list*,
                         knv_arc_record* out, int* status) override {
        for (int i = 0; i < count; ++i) out[i] = knv_arc_record{};
        *status = 0;
        return S_OK;
    }
    HRESULT Reserved7(int, std::int32_t*, int, std::int32_t*) override { return E_NOTIMPL; }
    HRESULT Reserved8(int, int, int, int*) override { return E_NOTIMPL; }
};

// The archive keeps a value as raw bytes, so the float's four bytes are copied in as they are.
// Channel 3 is TEMP1.
knv_arc_record float_record(std::uint32_t seconds, float v) {
    knv_arc_record r{};
    r.seconds = seconds;
    r.channel = 3;
    std::memcpy(r.value, &v, 4);
    return r;
}
}  // namespace

TEST_F(DataSourceTest, AnArchiveThatAnswersBeyondItsRequestCannotHarmTheSums) {
    scripted_runtime* runtime = new scripted_runtime;
    // Each creation gives out this same object. QueryInterface adds a reference for each caller,
    // and the one from new stays with the test until its Release.
    com_register_class(CLSID_QvKNV, [runtime](REFIID riid, void** out) { return runtime->QueryInterface(riid, out); });
    attach();
    anyval temp = chan("TEMP1");
    ASSERT_EQ(source.node_state(0), 1);

    // A record after the end of the period: its final interval counts 0 s, never less.
    runtime->records = {float_record(100, 2), float_record(106, 4), float_record(112, 8)};
    // The 2 holds from 100 to 106 and the 4 from 106 to 112, 6 s each. The 8 would run from 112
    // back to 110, which is -2 s, and counts 0, so the sum is 12 + 24 = 36.
    xfn_stat_accumulator a = stats(temp, 100, 110, 1);
    EXPECT_EQ(a.count, 12);
    EXPECT_EQ(a.sum, 2 * 6 + 4 * 6);
    EXPECT_EQ(a.maximum, 8) << "dated at the end of its empty interval";
    EXPECT_EQ(a.time_max, 110);

    // A count beyond the page is refused before any record of it is used.
    runtime->claim = true;
    // A page has room for 1024 records; trusting 5000 would read far past its end. The negative
    // count further down is refused in the same way.
    runtime->claimed_count = 5000;
    stats(temp, 100, 110, 0, false);
    anyval out;
    EXPECT_FALSE(source.read_values_between(temp.get(), fnum(100).get(), fnum(110).get(), out));
    runtime->claimed_count = -7;
    EXPECT_FALSE(source.read_values_between(temp.get(), fnum(100).get(), fnum(110).get(), out));

    // The source gives its connection back while the runtime still exists. The usual servers are
    // then registered again, so that later tests do not reach this object.
    source.detach();
    runtime->Release();
    qv_register_servers();
}
