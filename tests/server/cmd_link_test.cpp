// Command channels of the stand-in runtime start task runs.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "monitor/api/qv_interfaces.h"
#include "server/cmd_link.h"
#include "server/task_manager.h"
#include "tests/support/plant_fixture.h"
#include "tests/support/engine_probe.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Channels of the plant fixture's Boiler node (node 0).
constexpr std::int32_t k_pump = 4;   // integer channel
// The fraction matters: 2.9 tells truncation, which gives 2, from rounding, which gives 3.
constexpr std::int32_t k_level = 7;  // float channel, 2.9

// Puts a task engine on the plant fixture with a clock the tests move by hand. Most tests call
// poll_cmd_links directly, without starting the engine's threads, so each pass happens at a known
// time.
class CmdLinkTest : public plant_fixture {
protected:
    void SetUp() override {
        plant_fixture::SetUp();
        // Home and registry point into the fixture's own folder, and the hives are closed
        // afterwards so that they are opened again from there. TearDown closes them once more
        // before the folder is given up.
        setenv("PAGEWELL_HOME", root.c_str(), 1);
        setenv("PAGEWELL_REGISTRY", (root + "/registry").c_str(), 1);
        reg_close_hives();
        engine.set_clock([this] { return clock; });
        engine.load();
        // The tests' own connection, apart from the ones the engine's links make. Its calls go
        // through the same counted interface, so qv_faults_reset follows set_channel, and the call
        // counts are checked before channel() reads.
        ASSERT_EQ(CoCreateInstance(CLSID_QvKNV, nullptr, CLSCTX_LOCAL_SERVER, IID_IqvKNV,
                                   reinterpret_cast<void**>(&knv)),
                  S_OK);
    }
    void TearDown() override {
        // Null when the creation in SetUp failed: TearDown still runs after a fatal failure there.
        if (knv) knv->Release();
        engine.stop();
        reg_close_hives();
        plant_fixture::TearDown();
    }

    // Builds a task triggered by a channel of node 0. type is 1 for an integer channel and 0 for a
    // float one; value is the number that triggers the task.
    rc_ptr<qvdoc_task> add(std::int32_t channel, std::int32_t type, std::int32_t value, bool paused = false,
                           const std::string& project_path = "") {
        qvdoc_task_settings s;
        s.reset();
        s.SrcPath = root + "/none.htm";
        s.DstPath = root + "/out.html";
        s.Flags |= TF_BY_COMMAND;
        if (paused) s.Flags |= TF_PAUSED;
        s.Cmd.Project = project_path.empty() ? project : project_path;
        s.Cmd.NodeID = 0;
        s.Cmd.ObjectID = 0;
        s.Cmd.ChannelID = channel;
        s.Cmd.AttrID = 0;
        s.Cmd.ChannelType = type;
        s.Cmd.Value = value;
        return engine.add_task(s);
    }
    void set_channel(std::int32_t channel, int value) {
        // ASSERT leaves only this helper. The calling test goes on, though it is marked as failed.
        ASSERT_EQ(knv->WriteValue(0, static_cast<WORD>(channel), 0, value), S_OK);
    }
    double channel(std::int32_t channel) {
        knv_value_request r{};
        std::uint8_t status = 0;
        r.channel = static_cast<std::uint16_t>(channel);
        r.status = &status;
        DWORD s;
        WORD ms;
        EXPECT_GE(knv->ReadCurrent(1, &r, &s, &ms), 0);
        // The bytes are read as a float even for the integer channel. Zero has the same bytes in
        // both types, so comparing with 0.0 holds for either; another integer value would come out
        // wrong.
        float f;
        std::memcpy(&f, r.value, 4);
        return f;
    }
    std::string daily_log() { return read_daily_logs(root); }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::uint32_t clock = 1772366400u;
    qvdoc_task_manager engine;
    IqvKNV* knv = nullptr;
};

TEST_F(CmdLinkTest, OneRequestPerChannelAndOnlyTheMatchingTaskRuns) {
    auto one = add(k_pump, 1, 1);
    auto two = add(k_pump, 1, 2);
    EXPECT_EQ(one->CmdLink, two->CmdLink);
    // The channel holds 2, so of the triggers 1 and 2 only the second matches.
    set_channel(k_pump, 2);
    qv_faults_reset();

    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 1);
    EXPECT_EQ(one->State & TS_RUN, 0u);
    EXPECT_NE(two->State & TS_RUN, 0u);
    EXPECT_EQ(qv_calls("IqvKNV::WriteValue"), 1) << "the channel is reset once";
    EXPECT_EQ(channel(k_pump), 0.0);
    EXPECT_EQ(count(daily_log(), "Established connection to controlling KNV"), 1);

    // Polled again only after a second.
    qv_faults_reset();
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 0);
    // The clock is now one second on and the channel is read again. It holds the 0 of the reset,
    // which neither task waits for.
    clock += 1;
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 1);
    EXPECT_EQ(qv_calls("IqvKNV::WriteValue"), 0) << "nothing matched: no reset";
}

// A batch over several channels and attributes: each task reads the request
// of its own channel and attribute, and each matched request is reset once.
TEST_F(CmdLinkTest, EachTaskOfAManyChannelBatchReadsItsOwnChannelAndAttribute) {
    auto pump_two = add(k_pump, 1, 2);
    auto pump_state = add(k_pump, 1, 3);  // attribute 45 below, which reads 3
    auto level = add(k_level, 0, 2);
    auto pump_one = add(k_pump, 1, 1);
    // 71.5 is cut to 71, which is not 70.
    auto temperature = add(3, 0, 70);  // reads 71.5
    auto pump_two_again = add(k_pump, 1, 2);
    {
        // add() takes no attribute, so the task is changed after it joined the engine. That needs
        // the engine's lock.
        CriticalSectionLock guard(engine.lock());
        pump_state->Cmd.AttrID = 45;
    }
    set_channel(k_pump, 2);
    qv_faults_reset();
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 1);
    for (const auto& [task, runs] : {std::pair{pump_two, true}, {pump_state, true}, {level, true}, {pump_one, false},
                                     {temperature, false}, {pump_two_again, true}})
        EXPECT_EQ((task->State & TS_RUN) != 0, runs) << task->Id;
    // Four tasks match but only three requests do: both pump_two tasks wait on the same channel
    // and attribute, which is reset once for the two.
    EXPECT_EQ(qv_calls("IqvKNV::WriteValue"), 3);
    EXPECT_EQ(channel(k_pump), 0.0);
    EXPECT_EQ(channel(k_level), 0.0);
}

TEST_F(CmdLinkTest, AFloatChannelIsTruncatedTowardZero) {
    auto task = add(k_level, 0, 2);
    probe(engine).poll_cmd_links();
    EXPECT_NE(task->State & TS_RUN, 0u) << "2.9 matches 2";
}

// The reset uses up the command, so it does not start the task later when the pause ends.
TEST_F(CmdLinkTest, APausedTaskIsNotRunButItsChannelIsReset) {
    auto task = add(k_pump, 1, 2, true);
    set_channel(k_pump, 2);
    qv_faults_reset();
    probe(engine).poll_cmd_links();
    EXPECT_EQ(task->State & TS_RUN, 0u);
    EXPECT_EQ(qv_calls("IqvKNV::WriteValue"), 1);
    EXPECT_EQ(channel(k_pump), 0.0);
}

// 0 is what a reset writes, so a trigger of 0 would match after every reset. The channel really
// holds 0 here, which shows that the task is passed over and not merely unmatched.
TEST_F(CmdLinkTest, ZeroTriggersMakeNoRequestAndDropTheConnection) {
    auto task = add(k_pump, 1, 0);
    set_channel(k_pump, 0);
    qv_faults_reset();
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 0);
    EXPECT_EQ(task->CmdLink->service, nullptr);
    EXPECT_EQ(task->State & TS_RUN, 0u);
}

TEST_F(CmdLinkTest, LinksAreSharedByProjectIgnoringCaseAndNodeAndDroppedWhenUnused) {
    auto a = add(k_pump, 1, 1);
    std::string upper = project;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto b = add(k_pump, 1, 1, false, upper);
    EXPECT_EQ(a->CmdLink, b->CmdLink);
    rc_ptr<qvdoc_cmd_link> other;
    probe(engine).attach_cmd_link(project, 2, other);
    EXPECT_NE(other, a->CmdLink) << "another node, another link";

    // Once no task holds a link, the next pass drops it.
    qvdoc_cmd_link* shared = a->CmdLink.get();
    qvdoc_task_settings plain = a->settings();
    plain.Flags &= ~TF_BY_COMMAND;
    engine.update_task(a.get(), plain);
    engine.update_task(b.get(), plain);
    // The test's own reference counts as a use of the node 2 link, so it has to go before the pass
    // below.
    other.reset();
    EXPECT_EQ(a->CmdLink, nullptr);
    qv_faults_reset();
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::ReadCurrent"), 0);
    rc_ptr<qvdoc_cmd_link> again;
    probe(engine).attach_cmd_link(project, 0, again);
    EXPECT_NE(again.get(), shared) << "the old link left the list";
}

// Times from the first pass: at 0 the connection succeeds and the read fails, at 19 nothing is
// tried, at 20 and 40 the connection fails without a new log line, and at 60 it succeeds. The
// channel keeps its 2 all along, so the command is carried out late but not lost.
TEST_F(CmdLinkTest, AFailingNodeIsLoggedOnceAndTriedAgainAfterTwentySeconds) {
    auto task = add(k_pump, 1, 2);
    set_channel(k_pump, 2);
    qv_fault f;
    f.hr = E_FAIL;
    qv_fault_set("IqvKNV::ReadCurrent", f);
    probe(engine).poll_cmd_links();
    EXPECT_EQ(task->State & TS_RUN, 0u) << "a failed read triggers nothing";
    EXPECT_EQ(task->CmdLink->service, nullptr);
    EXPECT_EQ(count(daily_log(), "Error connecting to controlling KNV"), 1);

    // The node cannot be reached at all for a while: no further notice.
    qv_fault down;
    down.hr = E_FAIL;
    // More than the tries made here, so the node stays down until the faults are reset.
    down.times = 100;
    qv_fault_set("IqvKNV::GetState", down);
    clock += 19;
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::GetState"), 1) << "the failed read's connection check only";
    clock += 1;
    probe(engine).poll_cmd_links();
    clock += 20;
    probe(engine).poll_cmd_links();
    EXPECT_EQ(qv_calls("IqvKNV::GetState"), 3);
    EXPECT_EQ(count(daily_log(), "Error connecting to controlling KNV"), 1);

    qv_faults_reset();
    clock += 20;
    probe(engine).poll_cmd_links();
    EXPECT_NE(task->State & TS_RUN, 0u);
    EXPECT_EQ(count(daily_log(), "Established connection to controlling KNV"), 2);
}

TEST_F(CmdLinkTest, AProjectThatDoesNotLoadLeavesTheLinkUnconnected) {
    auto task = add(k_pump, 1, 2, false, root + "/missing.qvp");
    probe(engine).poll_cmd_links();
    EXPECT_EQ(task->CmdLink->service, nullptr);
    EXPECT_EQ(count(daily_log(), "Error connecting to controlling KNV"), 1);
}

TEST_F(CmdLinkTest, TheCommandThreadMarksATaskThatTheSchedulerRuns) {
    // The fixture's clock stands still unless a test moves it, and a channel is polled again only
    // after a second. The threads therefore run without it.
    engine.set_clock({});
    auto task = add(k_pump, 1, 2);
    set_channel(k_pump, 2);
    probe(engine).start_threads();
    // Bounds far beyond a pass of each thread, which a loaded machine stretches.
    for (int i = 0; i < 1200 && channel(k_pump) != 0.0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(channel(k_pump), 0.0) << "the thread read and reset the channel";
    for (int i = 0; i < 1200; ++i) {
        {
            // The scheduler's thread writes LastRun, so it is read under the engine's lock while
            // the threads run.
            CriticalSectionLock guard(engine.lock());
            if (task->LastRun != 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stopped before the last check, which can then read LastRun without the lock.
    probe(engine).stop_threads();
    EXPECT_NE(task->LastRun, 0u) << "the scheduler ran the task";
}

// Integers compare by their low 16 bits, unsigned: 0x10002 reads as 2 and 0xFFFF as 65535, never
// -1. Floats are cut toward zero, so -2.9 matches -2. NaN, the infinities and 3e9 do not fit 32
// bits and match nothing, not even the nearest limit; -2147483648 just fits. The range has to be
// checked before the conversion, since C++ leaves converting an out-of-range float undefined.
TEST(CmdValueMatches, IntegersAndFloats) {
    auto raw_int = [](std::uint32_t v) {
        std::array<std::uint8_t, 4> r{};
        std::memcpy(r.data(), &v, 4);
        return r;
    };
    auto raw_float = [](float v) {
        std::array<std::uint8_t, 4> r{};
        std::memcpy(r.data(), &v, 4);
        return r;
    };
    struct row {
        std::array<std::uint8_t, 4> raw;
        std::int32_t type, trigger;
        bool match;
    } rows[] = {
        {raw_int(2), 1, 2, true},
        {raw_int(0x10002), 1, 2, true},   // read as 16 bits
        {raw_int(0xFFFF), 1, 65535, true},
        {raw_int(0xFFFF), 1, -1, false},  // unsigned
        {raw_float(2.9f), 0, 2, true},
        {raw_float(-2.9f), 0, -2, true},
        {raw_float(3.0f), 0, 2, false},
        {raw_float(std::numeric_limits<float>::quiet_NaN()), 0, 0, false},
        {raw_float(std::numeric_limits<float>::infinity()), 0, 2147483647, false},
        {raw_float(-std::numeric_limits<float>::infinity()), 0, -2147483647 - 1, false},
        {raw_float(3e9f), 0, 2147483647, false},
        {raw_float(-2147483648.0f), 0, -2147483647 - 1, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cmd_value_matches(r.raw.data(), r.type, r.trigger), r.match) << r.trigger;
}

}  // namespace
