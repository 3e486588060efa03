#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>

#include "engine_fakes.h"
#include "platform/registry/regfile.h"
#include "server/task_manager.h"
#include "tests/support/engine_probe.h"
#include "tests/support/temp_env.h"
#include "tests/support/files.h"
#include "tests/support/help_statements.h"

namespace fs = std::filesystem;

// The tests' own failing unlink, for the whole of this program: a base name in
// fail gets its errno, every call is counted by base name, and during (when
// set) runs inside the call; any other name is unlinked.
namespace unlink_faults {
std::mutex mutex;
std::map<std::string, int> fail;
std::map<std::string, int> calls;
std::function<void(const std::string&)> during;

int count(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex);
    return calls[name];
}
void reset() {
    std::lock_guard<std::mutex> g(mutex);
    fail.clear();
    calls.clear();
    during = nullptr;
}
}  // namespace unlink_faults

extern "C" int unlink(const char* path) noexcept {
    const std::string name = fs::path(path).filename().string();
    std::function<void(const std::string&)> during;
    {
        std::lock_guard<std::mutex> g(unlink_faults::mutex);
        ++unlink_faults::calls[name];
        auto it = unlink_faults::fail.find(name);
        if (it != unlink_faults::fail.end()) {
            errno = it->second;
            return -1;
        }
        during = unlink_faults::during;
    }
    if (during) during(name);
    return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

namespace {

std::uint32_t local_time(int y, int mo, int d, int h, int mi, int s) {
    return static_cast<std::uint32_t>(local_time_at(y, mo, d, h, mi, s));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class EngineTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        out_ = root_ + "/out";
        fs::create_directories(out_);
        tmpl_ = root_ + "/daily.htm";
        write_file(tmpl_, "<html>IMAGES=2\r\n</html>\r\n");
        now_ = local_time(2026, 6, 1, 10, 0, 0);
        make_engine();
    }
    void TearDown() override {
        engine_.reset();
        unlink_faults::reset();
        temp_env_test::TearDown();
    }

    void make_engine() {
        engine_.reset();
        engine_ = std::make_unique<qvdoc_task_manager>(&factory_);
        engine_->set_clock([this] { return now_.load(); });
    }

    qvdoc_task_settings periodic(std::uint32_t period, const std::string& dst = "") {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_SCHEDULED | TF_PERIODIC;
        s.Period = period;
        s.SrcPath = tmpl_;
        s.DstPath = dst.empty() ? out_ + "/daily.rpt" : dst;
        return s;
    }

    // One tick at the given time.
    void tick_at(std::uint32_t t) {
        now_ = t;
        engine_->scheduler_tick();
    }
    // Runs the task at the next tick, whatever its schedule.
    void run_once(qvdoc_task* task, std::uint32_t advance = 1) {
        engine_->run_now(task, false);
        tick_at(now_ + advance);
    }

    std::string log_text() { return read_daily_logs(home_); }
    bool exists(const std::string& name) { return fs::exists(out_ + "/" + name); }

    fake_world world_;
    fake_factory factory_{world_};
    std::atomic<std::uint32_t> now_{0};
    std::unique_ptr<qvdoc_task_manager> engine_;
    std::string out_, tmpl_;
};

TEST_F(EngineTest, PeriodicRunsWriteNumberedPagesCopyTheMasterAndDeleteOldFiles) {
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(60));
    std::uint32_t due = t->NextRun;
    ASSERT_EQ(due, local_time(2026, 6, 1, 10, 1, 0));

    tick_at(due - 1);  // not due yet
    EXPECT_EQ(t->SeqNo, 0u);

    tick_at(due);
    EXPECT_EQ(t->SeqNo, 2u);
    EXPECT_EQ(t->LastRun, due);
    EXPECT_EQ(t->NextRun, due + 60);
    EXPECT_EQ(t->MasterFile, "daily_0002.rpt");
    EXPECT_EQ(t->CurrentFiles, (qvdoc_string_list{"daily_0002_1.png", "daily_0002_2.png"}));
    EXPECT_EQ(t->PersistFiles, t->CurrentFiles);  // the copy at the output path refers to them
    EXPECT_EQ(t->State & (TS_PENDING_MASK | TS_RUN | TS_GENERATING | TS_GENERATE_FAILED), 0u);
    std::string page = read_whole_file(out_ + "/daily_0002.rpt");
    EXPECT_NE(page.find("run=" + std::to_string(due) + " page=daily_0002\n"), std::string::npos);
    EXPECT_NE(page.find("no data"), std::string::npos);
    EXPECT_EQ(read_whole_file(out_ + "/daily.rpt"), page);
    EXPECT_TRUE(exists("daily_0002_1.png") && exists("daily_0002_2.png"));

    // No delivery is pending, so the next tick retires the run's files; the
    // images stay while the copy at the output path uses them.
    tick_at(due + 1);
    EXPECT_TRUE(t->MasterFile.empty());
    EXPECT_FALSE(exists("daily_0002.rpt"));
    EXPECT_TRUE(exists("daily_0002_1.png"));
    EXPECT_EQ(t->OldFiles, (qvdoc_string_list{"daily_0002_1.png", "daily_0002_2.png"}));

    tick_at(due + 60);
    EXPECT_EQ(t->SeqNo, 4u);
    EXPECT_EQ(read_whole_file(out_ + "/daily.rpt"), read_whole_file(out_ + "/daily_0004.rpt"));
    EXPECT_FALSE(exists("daily_0002_1.png") || exists("daily_0002_2.png"));
    EXPECT_TRUE(exists("daily_0004_1.png"));
    EXPECT_TRUE(t->OldFiles.empty());
    EXPECT_EQ(log_text(), "");
    // No temporary file of the copy is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(out_)) files += e.is_regular_file();
    EXPECT_EQ(files, 4);

    // The counter and the run's files outlive the engine.
    std::uint32_t id = t->Id;
    t.reset();
    make_engine();
    engine_->load();
    EXPECT_EQ(probe(*engine_).seq_no(), 4u);
    rc_ptr<qvdoc_task> back = engine_->find_task(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->MasterFile, "daily_0004.rpt");
    EXPECT_EQ(back->PersistFiles, (qvdoc_string_list{"daily_0004_1.png", "daily_0004_2.png"}));
    EXPECT_EQ(back->LastRun, due + 60);
    // After a restart nothing is pending: the first tick retires the master and
    // housekeeping deletes it; the images the published copy uses survive.
    tick_at(due + 61);
    EXPECT_FALSE(exists("daily_0004.rpt"));
    EXPECT_TRUE(exists("daily_0004_1.png"));
}

// What escapes a run (an exception, memory that ran out) fails that run with
// a logged reason; the next task of the tick runs and writes its page.
TEST_F(EngineTest, WhatEscapesARunIsLoggedAndTheNextTaskRuns) {
    std::string sources[3];
    rc_ptr<qvdoc_task> tasks[3];
    for (int i = 0; i < 3; ++i) {
        sources[i] = root_ + "/t" + std::to_string(i) + ".htm";
        write_file(sources[i], "<html>\n</html>\n");
        qvdoc_task_settings s = periodic(3600, out_ + "/t" + std::to_string(i) + ".rpt");
        s.SrcPath = sources[i];
        tasks[i] = engine_->add_task(s);
        engine_->run_now(tasks[i].get(), false);
    }
    int calls = 0;
    world_.on_write = [&] {
        ++calls;
        if (calls == 1) throw std::runtime_error("broken page");
        if (calls == 2) throw std::bad_alloc();
    };
    tick_at(now_ + 1);
    world_.on_write = nullptr;
    const std::string log = log_text();
    EXPECT_NE(log.find("Error running task " + sources[0] + ": broken page\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error running task " + sources[1] + ": out of memory\r\n"), std::string::npos) << log;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(tasks[i]->State & TS_GENERATE_FAILED) << i;
        EXPECT_EQ(tasks[i]->State & (TS_RUN | TS_GENERATING | TS_PENDING_MASK), 0u) << i;
    }
    EXPECT_FALSE(tasks[2]->State & TS_GENERATE_FAILED);
    EXPECT_EQ(world_.writes.load(), 1);
    EXPECT_TRUE(exists("t2_0006.rpt"));
}

TEST_F(EngineTest, SequenceNumbersStepByTwoAndWrap) {
    struct step {
        std::uint32_t stored, next;
        const char* master;
    };
    const step steps[] = {{0, 2, "daily_0002.rpt"}, {2, 4, "daily_0004.rpt"},       {9, 11, "daily_000B.rpt"},
                          {65533, 65535, "daily_FFFF.rpt"}, {65534, 1, "daily_0001.rpt"}, {65535, 2, "daily_0002.rpt"}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.stored);
        ASSERT_TRUE(::save_seq_no(s.stored));
        make_engine();
        engine_->load();
        rc_ptr<qvdoc_task> t = engine_->tasks().empty() ? engine_->add_task(periodic(3600)) : engine_->tasks()[0];
        run_once(t.get());
        EXPECT_EQ(t->SeqNo, s.next);
        EXPECT_EQ(t->MasterFile, s.master);
        EXPECT_EQ(read_seq_no(), s.next);
    }
}

// The night the clocks go back, 02:00 to 02:59 show twice: a daily task at
// 02:30 runs once, the first time, and next at 02:30 the following night.
TEST_F(EngineTest, TheAutumnNightRunsADailyTaskOnce) {
    time_zone_scope rome(k_rome);
    now_ = local_time(2027, 10, 30, 20, 0, 0);
    qvdoc_task_settings s = periodic(0);
    s.Flags = TF_SCHEDULED | TF_DAILY;
    s.Start = 2 * 3600 + 1800;
    rc_ptr<qvdoc_task> t = engine_->add_task(s);
    const std::uint32_t first = local_time(2027, 10, 31, 1, 30, 0) + 3600;  // 02:30 summer time
    EXPECT_EQ(t->NextRun, first);
    for (std::uint32_t at = now_; at <= local_time(2027, 10, 31, 6, 0, 0); at += 15) tick_at(at);
    EXPECT_EQ(world_.writes.load(), 1);
    EXPECT_EQ(t->LastRun, first);
    EXPECT_EQ(t->NextRun, local_time(2027, 11, 1, 2, 30, 0));
    EXPECT_EQ(log_text(), "");
}

// A clock set back an hour: the every-minute task, planned an hour ahead, is
// planned again from the new time and runs within its minute, and the log
// says so once. The daily task keeps its plan, which its schedule still
// reaches, and does not run its time again. A clock set forward gives one
// late run of each, then the schedule.
TEST_F(EngineTest, AClockSetBackPlansAgainFromTheNewTime) {
    rc_ptr<qvdoc_task> minute = engine_->add_task(periodic(60));
    qvdoc_task_settings s = periodic(0, out_ + "/day.rpt");
    s.Flags = TF_SCHEDULED | TF_DAILY;
    s.Start = 10 * 3600 + 1800;
    rc_ptr<qvdoc_task> day = engine_->add_task(s);
    tick_at(local_time(2026, 6, 1, 10, 1, 0));
    ASSERT_EQ(minute->SeqNo, 2u);
    EXPECT_EQ(minute->NextRun, local_time(2026, 6, 1, 10, 2, 0));

    const std::string went_back = "The clock went back by 3580 seconds: next runs planned again\r\n";
    tick_at(local_time(2026, 6, 1, 9, 1, 20));
    EXPECT_EQ(minute->NextRun, local_time(2026, 6, 1, 9, 2, 0));
    EXPECT_EQ(day->NextRun, local_time(2026, 6, 1, 10, 30, 0));
    EXPECT_NE(log_text().find(went_back), std::string::npos) << log_text();
    for (std::uint32_t at = now_ + 10; at <= local_time(2026, 6, 1, 9, 2, 0); at += 10) tick_at(at);
    EXPECT_EQ(minute->SeqNo, 4u);
    EXPECT_EQ(minute->LastRun, local_time(2026, 6, 1, 9, 2, 0));
    EXPECT_EQ(minute->NextRun, local_time(2026, 6, 1, 9, 3, 0));
    EXPECT_EQ(log_text().find(went_back), log_text().rfind(went_back)) << log_text();

    // Forward: one late run each, then the schedule.
    tick_at(local_time(2026, 6, 1, 11, 0, 0));
    EXPECT_EQ(minute->SeqNo, 6u);
    EXPECT_EQ(minute->NextRun, local_time(2026, 6, 1, 11, 1, 0));
    EXPECT_EQ(day->SeqNo, 8u);
    EXPECT_EQ(day->NextRun, local_time(2026, 6, 2, 10, 30, 0));

    // Back again past the daily time: it has run, so it is not run again today.
    tick_at(local_time(2026, 6, 1, 10, 29, 0));
    for (std::uint32_t at = now_ + 30; at <= local_time(2026, 6, 1, 10, 31, 0); at += 30) tick_at(at);
    EXPECT_EQ(day->SeqNo, 8u);
    EXPECT_EQ(day->NextRun, local_time(2026, 6, 2, 10, 30, 0));
    EXPECT_GT(minute->SeqNo, 8u);
    EXPECT_NE(log_text().find("The clock went back by 1860 seconds"), std::string::npos) << log_text();
}

TEST_F(EngineTest, OutputPathWithoutExtensionOrWithBackslashes) {
    fs::create_directories(out_ + "/sub");
    rc_ptr<qvdoc_task> a = engine_->add_task(periodic(3600, out_ + "/plain"));
    rc_ptr<qvdoc_task> b = engine_->add_task(periodic(3600, out_ + "\\sub\\r.htm"));
    engine_->run_now(a.get(), false);
    run_once(b.get());
    EXPECT_EQ(a->MasterFile, "plain_0002");
    EXPECT_EQ(b->MasterFile, "r_0004.htm");  // two due tasks of one tick run in list order
    EXPECT_EQ(a->LastRun, b->LastRun);
    EXPECT_EQ(read_whole_file(out_ + "/plain"), read_whole_file(out_ + "/plain_0002"));
    EXPECT_EQ(read_whole_file(out_ + "/sub/r.htm"), read_whole_file(out_ + "/sub/r_0004.htm"));
}

TEST_F(EngineTest, FailedRunsLogSetTheStateBitAndDeliverNothing) {
    struct failure {
        const char* name;
        std::string tmpl_text;  // empty: no template file at all
        std::string log;
        int writes;
    };
    std::string src = root_ + "/t.htm";
    const failure cases[] = {
        {"template missing", "", "Error reading template file: " + src + ": No such file or directory", 0},
        {"template does not parse", "NOT HTML", "Error reading template file: " + src, 0},
        {"project does not load", "<html>PRJ=/proj/none.prj\n", "Error reading QUORVEL project file: /proj/none.prj", 0},
        // What was written of a failed page goes with the old files.
        {"page cannot be written", "<html>IMAGES=1 FAIL WRITE\n", "Error writing output document: " + out_ + "/a_0002.rpt", 1},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(src);
        for (auto& e : fs::directory_iterator(home_)) fs::remove(e.path());
        if (!c.tmpl_text.empty()) write_file(src, c.tmpl_text);
        make_engine();
        world_.writes = 0;
        qvdoc_task_settings s = periodic(3600, out_ + "/a.rpt");
        s.SrcPath = src;
        s.Flags |= TF_PRINT;
        rc_ptr<qvdoc_task> t = engine_->add_task(s);
        run_once(t.get());
        EXPECT_NE(log_text().find(c.log + "\r\n"), std::string::npos) << log_text();
        EXPECT_TRUE(t->State & TS_GENERATE_FAILED);
        EXPECT_EQ(t->State & (TS_PENDING_MASK | TS_RUN | TS_GENERATING), 0u);
        EXPECT_EQ(t->SeqNo, 2u);  // the number is spent all the same
        EXPECT_EQ(t->LastRun, now_.load());
        EXPECT_NE(t->NextRun, 0u);
        EXPECT_TRUE(t->MasterFile.empty() && t->CurrentFiles.empty() && t->OldFiles.empty());
        EXPECT_EQ(world_.writes.load(), c.writes);
        EXPECT_FALSE(exists("a_0002.rpt") || exists("a_0002_1.png") || exists("a.rpt"));
        engine_->delete_task(t.get());
    }
    // The next run that works clears the failure.
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(3600));
    t->State |= TS_GENERATE_FAILED;
    run_once(t.get());
    EXPECT_FALSE(t->State & TS_GENERATE_FAILED);
}

TEST_F(EngineTest, FailedNodeIsReportedThePageStandsAndTheNextRunRetries) {
    world_.projects = {"/proj/plant.prj"};
    world_.nodes = {{"", false}, {"127.0.0.5", true}, {"127.0.0.6", false}};
    write_file(tmpl_, "<html>PRJ=/proj/plant.prj\n");
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(3600));
    run_once(t.get());
    EXPECT_NE(log_text().find("Error connecting to KNV: (local)\r\n"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("Error connecting to KNV: 127.0.0.6\r\n"), std::string::npos);
    EXPECT_EQ(log_text().find("127.0.0.5"), std::string::npos);
    EXPECT_NE(read_whole_file(out_ + "/daily.rpt").find("#CHAN:BAD NODE#\nvalue\n#CHAN:BAD NODE#\n"), std::string::npos);
    EXPECT_FALSE(t->State & TS_GENERATE_FAILED);
    // The run's objects were let go: the last use disconnected the nodes.
    EXPECT_FALSE(t->Processor || t->DataSource || t->DataLink);
    EXPECT_EQ(world_.disconnects.load(), 1);

    world_.nodes = {{"", true}, {"127.0.0.5", true}, {"127.0.0.6", true}};
    std::string before = log_text();
    run_once(t.get());
    EXPECT_EQ(log_text(), before);
    EXPECT_EQ(world_.loads.load(), 2);  // every run loads its project anew
    EXPECT_EQ(world_.failed_resets.load(), 2);
}

TEST_F(EngineTest, DataSourceIsSharedOnlyWhileHeldAndUseCountsBalance) {
    world_.projects = {"/p/a.prj", "/p/A.PRJ"};
    rc_ptr<qvdoc_task> t1 = engine_->add_task(periodic(3600));
    rc_ptr<qvdoc_task> t2 = engine_->add_task(periodic(3600));
    CriticalSectionLock guard(engine_->lock());
    rc_ptr<qvdoc_data_source> s1, s2;
    ASSERT_TRUE(probe(*engine_).get_data_source("/p/a.prj", s1));
    t1->DataSource = s1;
    ASSERT_TRUE(probe(*engine_).get_data_source("/P/A.prj", s2));
    EXPECT_EQ(s1.get(), s2.get());
    EXPECT_EQ(world_.loads.load(), 1);
    EXPECT_FALSE(probe(*engine_).get_data_source("/p/other.prj", s2));
    EXPECT_FALSE(s2);

    // Two links on one source: the connection goes with the last one only, and
    // re-attaching a link to its own source does not disconnect it.
    t1->DataLink = rc_make<qvdoc_data_link>();
    t1->DataLink->attach(s1);
    t2->DataLink = rc_make<qvdoc_data_link>();
    t2->DataLink->attach(s1);
    t1->DataLink->attach(t1->DataLink->source());
    EXPECT_EQ(s1->use_count(), 2);
    t1->release_runtime_objects();
    EXPECT_EQ(world_.disconnects.load(), 0);
    t2->release_runtime_objects();
    EXPECT_EQ(world_.disconnects.load(), 1);
    EXPECT_EQ(s1->use_count(), 0);
}

TEST_F(EngineTest, FilesBecomeOldOnlyOnceNoDeliveryIsPending) {
    qvdoc_task_settings s = periodic(3600);
    s.Flags |= TF_PRINT | TF_DELETE_AFTER;
    rc_ptr<qvdoc_task> t = engine_->add_task(s);
    run_once(t.get());
    EXPECT_EQ(t->State & TS_PENDING_MASK, TS_PRINT_PENDING);  // deleted after printing: no copy
    EXPECT_FALSE(exists("daily.rpt"));
    tick_at(now_ + 1);
    EXPECT_TRUE(exists("daily_0002.rpt") && exists("daily_0002_1.png"));
    {
        CriticalSectionLock guard(engine_->lock());  // as the print thread ends its request
        t->State &= ~TS_PRINT_PENDING;
    }
    tick_at(now_ + 1);
    EXPECT_FALSE(exists("daily_0002.rpt") || exists("daily_0002_1.png") || exists("daily_0002_2.png"));
    EXPECT_TRUE(t->OldFiles.empty() && t->MasterFile.empty() && t->CurrentFiles.empty());

    // Delete-after alone asks for no delivery, so the copy is made as usual.
    s.Flags = TF_SCHEDULED | TF_PERIODIC | TF_DELETE_AFTER;
    engine_->update_task(t.get(), s);
    run_once(t.get());
    EXPECT_EQ(read_whole_file(out_ + "/daily.rpt"), read_whole_file(out_ + "/daily_0004.rpt"));

    // A copy that fails stays pending and is tried again at housekeeping.
    fs::remove(out_ + "/daily.rpt");
    fs::create_directories(out_ + "/daily.rpt/blocker");
    run_once(t.get());
    EXPECT_TRUE(t->State & TS_COPY_PENDING);
    tick_at(now_ + 10);
    EXPECT_TRUE(t->State & TS_COPY_PENDING);
    EXPECT_TRUE(exists("daily_0006.rpt"));  // a pending copy keeps the run's files
    for (auto& e : fs::directory_iterator(out_)) EXPECT_NE(e.path().filename().string()[0], '.');
    fs::remove_all(out_ + "/daily.rpt");
    tick_at(now_ + 10);
    EXPECT_FALSE(t->State & TS_COPY_PENDING);
    EXPECT_EQ(read_whole_file(out_ + "/daily.rpt"), read_whole_file(out_ + "/daily_0006.rpt"));
}

// The help's word on which old files are kept: those that the copy at the
// output path refers to, until a newer copy replaces it. What the FTP
// publication still shows is not asked.
TEST_F(EngineTest, OldFilesStayWhileTheCopyAtTheOutputPathRefersToThem) {
    const std::vector<help_statement> said = help_statements("kept-files");
    EXPECT_FALSE(said.empty());
    for (const help_statement& h : said)
        EXPECT_EQ(h.text,
                  "the files that the copy at the output path refers to, which are kept until a newer copy replaces it")
            << h.page;

    qvdoc_task_settings s = periodic(3600);
    s.Flags |= TF_PUBLISH;
    rc_ptr<qvdoc_task> t = engine_->add_task(s);
    auto published = [&](const qvdoc_string_list& files) {
        CriticalSectionLock guard(engine_->lock());  // as the upload pass leaves it
        if (!files.empty()) t->Upload.Current = files;
        t->State &= ~TS_UPLOAD_PENDING;
    };
    run_once(t.get());
    published({"daily_0002.rpt", "daily_0002_1.png", "daily_0002_2.png"});
    tick_at(now_ + 1);
    EXPECT_FALSE(exists("daily_0002.rpt"));
    EXPECT_TRUE(exists("daily_0002_1.png") && exists("daily_0002_2.png"));

    // The next copy refers to its own images; the FTP server still shows the
    // first run's, which go all the same.
    run_once(t.get());
    published({});
    tick_at(now_ + 1);
    EXPECT_EQ(t->Upload.Current, (qvdoc_string_list{"daily_0002.rpt", "daily_0002_1.png", "daily_0002_2.png"}));
    EXPECT_FALSE(exists("daily_0002_1.png") || exists("daily_0002_2.png") || exists("daily_0004.rpt"));
    EXPECT_TRUE(exists("daily_0004_1.png") && exists("daily_0004_2.png"));
    EXPECT_NE(read_whole_file(out_ + "/daily.rpt").find("page=daily_0004\n"), std::string::npos);
}

TEST_F(EngineTest, OldFileEntriesDeleteOnlyBareNamesInTheOutputFolder) {
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(3600));
    write_file(root_ + "/outside", "keep");
    write_file(out_ + "/ok.png", "1");
    write_file(out_ + "/kept.png", "2");
    write_file(out_ + "/locked.png", "3");
    fs::create_directories(out_ + "/sub");
    write_file(out_ + "/sub/x", "4");
    bool can_lock = set_immutable(out_ + "/locked.png", true);

    {
        CriticalSectionLock guard(engine_->lock());
        t->PersistFiles = {"kept.png"};
        t->OldFiles = {"", "/abs", "\\outside", "../outside", "..\\outside", "sub/x", "sub\\x", ".", "..",
                       "gone.png", "ok.png", "kept.png", "locked.png"};
    }
    probe(*engine_).delete_old_files(t.get());
    if (can_lock) set_immutable(out_ + "/locked.png", false);

    EXPECT_TRUE(fs::exists(root_ + "/outside"));
    EXPECT_TRUE(fs::exists(out_ + "/sub/x"));
    EXPECT_FALSE(exists("ok.png"));
    EXPECT_TRUE(exists("kept.png"));
    if (can_lock) {
        EXPECT_TRUE(exists("locked.png"));
        EXPECT_EQ(t->OldFiles, (qvdoc_string_list{"kept.png", "locked.png"}));
    } else {
        EXPECT_EQ(t->OldFiles, (qvdoc_string_list{"kept.png"}));
    }
    // The shortened list was saved.
    make_engine();
    engine_->load();
    EXPECT_EQ(engine_->find_task(t->Id)->OldFiles, t->OldFiles);
}

// A deletion that fails with an I/O error keeps its entry, says so once with
// the path and the reason, and is tried again at growing intervals; only a
// file that is gone leaves the list.
TEST_F(EngineTest, AnOldFileThatCannotBeDeletedStaysAndIsTriedAgainLessAndLessOften) {
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(3600));
    run_once(t.get());
    ASSERT_EQ(t->MasterFile, "daily_0002.rpt");
    unlink_faults::fail["daily_0002.rpt"] = EIO;
    // The next tick retires the run's files and deletes the master, which fails.
    tick_at(now_ + 1);
    EXPECT_TRUE(exists("daily_0002.rpt"));
    const qvdoc_string_list waiting{"daily_0002.rpt", "daily_0002_1.png", "daily_0002_2.png"};
    EXPECT_EQ(t->OldFiles, waiting);  // the images wait for the copy at the output path
    const std::string said = "Error deleting old file " + out_ + "/daily_0002.rpt: " + std::strerror(EIO) + "\r\n";
    auto said_once = [&] {
        const std::string log = log_text();
        return log.find(said) != std::string::npos && std::count(log.begin(), log.end(), '\n') == 1;
    };
    EXPECT_TRUE(said_once()) << log_text();
    EXPECT_EQ(unlink_faults::count("daily_0002.rpt"), 1);

    // Tried again 5, 10, 20 seconds after the last try; nothing in between.
    const std::uint32_t t0 = now_;
    const struct {
        std::uint32_t after;
        int tries;
    } steps[] = {{1, 1}, {4, 1}, {5, 2}, {14, 2}, {15, 3}, {34, 3}, {35, 4}};
    for (const auto& s : steps) {
        now_ = t0 + s.after;
        probe(*engine_).delete_old_files(t.get());
        EXPECT_EQ(unlink_faults::count("daily_0002.rpt"), s.tries) << s.after;
    }
    // A new old file is deleted at once; the waiting one keeps its own time.
    write_file(out_ + "/extra.png", "x");
    {
        CriticalSectionLock guard(engine_->lock());
        t->OldFiles.push_back("extra.png");
    }
    now_ = t0 + 36;
    probe(*engine_).delete_old_files(t.get());
    EXPECT_FALSE(exists("extra.png"));
    EXPECT_EQ(unlink_faults::count("daily_0002.rpt"), 4);
    EXPECT_EQ(t->OldFiles, waiting);

    // The list as it stands is what the store holds, failed entry and all.
    qvdoc_task_list stored;
    ASSERT_TRUE(load_task_list(stored));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->OldFiles, t->OldFiles);

    // Once the disk lets it go, the file goes; the log said it once only.
    unlink_faults::reset();
    now_ = t0 + 75;
    probe(*engine_).delete_old_files(t.get());
    EXPECT_FALSE(exists("daily_0002.rpt"));
    EXPECT_EQ(t->OldFiles, (qvdoc_string_list{"daily_0002_1.png", "daily_0002_2.png"}));  // the copy refers to them
    EXPECT_TRUE(said_once()) << log_text();
}

// The unlinks run with the engine's lock free; an output path changed
// meanwhile wins over what the pass would have kept.
TEST_F(EngineTest, OldFilesAreUnlinkedWithoutTheLockAndANewOutputPathWinsMeanwhile) {
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(3600));
    for (const char* name : {"a.png", "b.png", "c.png"}) write_file(out_ + "/" + name, "x");
    {
        CriticalSectionLock guard(engine_->lock());
        t->OldFiles = {"a.png", "b.png", "c.png"};
    }
    unlink_faults::fail["c.png"] = EACCES;
    std::future<void> window;
    bool lock_was_free = false;
    unlink_faults::during = [&](const std::string& name) {
        if (name != "a.png") return;
        // As the window's thread would: it gets the lock, and changes the output path.
        window = std::async(std::launch::async, [&] {
            qvdoc_task_settings s = periodic(3600, root_ + "/elsewhere.rpt");
            engine_->update_task(t.get(), s);
        });
        lock_was_free = window.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    probe(*engine_).delete_old_files(t.get());
    if (window.valid()) window.wait();
    EXPECT_TRUE(lock_was_free);
    EXPECT_FALSE(exists("a.png"));
    // What lay in the old folder is forgotten, not kept for the new one.
    CriticalSectionLock guard(engine_->lock());
    EXPECT_TRUE(t->OldFiles.empty());
    EXPECT_TRUE(t->OldFilesWait.kinds.empty());
    EXPECT_EQ(log_text(), "");
}

TEST_F(EngineTest, RunNowPauseResumeAndScheduleChanges) {
    qvdoc_task_settings s = periodic(60);
    s.Flags |= TF_PRINT;
    rc_ptr<qvdoc_task> t = engine_->add_task(s);
    std::uint32_t due = t->NextRun;

    // Pausing drops a pending print; resuming does not bring it back.
    run_once(t.get());
    EXPECT_TRUE(t->State & TS_PRINT_PENDING);
    engine_->pause_task(t.get(), true);
    EXPECT_EQ(t->State & TS_PENDING_MASK, 0u);
    EXPECT_TRUE(t->State & TS_RELEASE);
    tick_at(now_ + 1);
    EXPECT_FALSE(t->State & TS_RELEASE);

    // A paused task's due run is skipped: NextRun moves on, nothing runs.
    std::uint32_t seq = t->SeqNo;
    tick_at(due);
    EXPECT_EQ(t->NextRun, due + 60);
    EXPECT_EQ(t->SeqNo, seq);
    EXPECT_FALSE(t->State & TS_RUN);
    // Run now still runs it, at the next tick, and Print now asks for a print.
    engine_->run_now(t.get(), true);
    EXPECT_TRUE((t->State & (TS_RUN | TS_PRINT_NOW)) == (TS_RUN | TS_PRINT_NOW));
    tick_at(due + 1);
    EXPECT_EQ(t->SeqNo, seq + 2);
    EXPECT_TRUE(t->State & TS_PRINT_PENDING);

    // After resume it runs at its next scheduled time, not at once.
    engine_->pause_task(t.get(), false);
    EXPECT_FALSE(t->Flags & TF_PAUSED);
    tick_at(due + 2);
    EXPECT_EQ(t->SeqNo, seq + 2);
    tick_at(due + 60);
    EXPECT_EQ(t->SeqNo, seq + 4);

    {
        // A schedule change recomputes NextRun and keeps the deliveries.
        CriticalSectionLock guard(engine_->lock());
        ASSERT_TRUE(t->State & TS_PRINT_PENDING);
        s.Period = 600;
        engine_->update_task(t.get(), s);
        EXPECT_TRUE(t->State & TS_PRINT_PENDING);
        EXPECT_EQ(t->NextRun, local_time(2026, 6, 1, 10, 10, 0));
        EXPECT_FALSE(t->MasterFile.empty());
        // A new output path cancels the run and every delivery and forgets the files.
        t->State |= TS_RUN | TS_UPLOAD_PENDING | TS_MAIL_PENDING | TS_COPY_PENDING;
        s.DstPath = out_ + "/other.rpt";
        engine_->update_task(t.get(), s);
        EXPECT_EQ(t->State & (TS_RUN | TS_PENDING_MASK), 0u);
        EXPECT_TRUE(t->State & TS_RELEASE);
        EXPECT_TRUE(t->MasterFile.empty() && t->CurrentFiles.empty() && t->PersistFiles.empty() &&
                    t->OldFiles.empty());
    }
    // Stored with the settings.
    make_engine();
    engine_->load();
    EXPECT_EQ(engine_->find_task(t->Id)->DstPath, s.DstPath);
    EXPECT_EQ(engine_->find_task(t->Id)->Period, 600u);
}

TEST_F(EngineTest, DeleteOrUpdateDuringTheRunGeneratesNothing) {
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic(3600));
    std::uint32_t id = t->Id;
    // As the user interface would, from its own thread, while the template is parsed.
    world_.on_process = [&] { engine_->delete_task(t.get()); };
    run_once(t.get());
    world_.on_process = nullptr;
    EXPECT_TRUE(t->State & TS_DELETED);
    EXPECT_FALSE(t->State & (TS_GENERATE_FAILED | TS_PENDING_MASK));
    EXPECT_EQ(world_.writes.load(), 0);
    EXPECT_EQ(t->SeqNo, 2u);  // spent
    EXPECT_FALSE(engine_->find_task(id));
    make_engine();
    engine_->load();
    EXPECT_TRUE(engine_->tasks().empty());  // the key was not written again

    rc_ptr<qvdoc_task> u = engine_->add_task(periodic(3600));
    qvdoc_task_settings s = periodic(3600);
    s.SrcPath = root_ + "/other.htm";
    world_.on_process = [&] { engine_->update_task(u.get(), s); };
    run_once(u.get());
    world_.on_process = nullptr;
    EXPECT_EQ(world_.writes.load(), 0);
    EXPECT_EQ(u->State & TS_PENDING_MASK, 0u);
    EXPECT_TRUE(u->MasterFile.empty());

    // A new output path while the page is written: the files stay in the old
    // folder, unrecorded, so housekeeping of the new one never touches them.
    s = periodic(3600);
    engine_->update_task(u.get(), s);
    s.DstPath = root_ + "/elsewhere.rpt";
    world_.on_write = [&] { engine_->update_task(u.get(), s); };
    run_once(u.get());
    world_.on_write = nullptr;
    EXPECT_EQ(world_.writes.load(), 1);
    EXPECT_TRUE(u->MasterFile.empty() && u->CurrentFiles.empty() && u->OldFiles.empty());
    EXPECT_EQ(u->State & TS_PENDING_MASK, 0u);
}

class counting_receiver : public qvdoc_change_receiver {
public:
    void post_task_state_changed() noexcept override { ++posts; }
    std::atomic<int> posts{0};
};

TEST_F(EngineTest, WorkersRunTasksAndStopWhileTheCallerKeepsPumping) {
    counting_receiver receiver;
    engine_->set_clock(nullptr);
    engine_->set_change_receiver(&receiver);
    std::uint32_t id = engine_->add_task(periodic(1))->Id;
    kernel_event written{true, false}, release{true, false};
    world_.on_write = [&] {
        if (world_.writes.load() >= 2) {
            written.set();
            release.wait(30000);  // stands for a slow page
        }
    };
    engine_->start();
    EXPECT_EQ(probe(*engine_).running_threads(), 5);
    rc_ptr<qvdoc_task> t = engine_->find_task(id);  // start loads the tasks afresh
    ASSERT_TRUE(t);
    ASSERT_TRUE(written.wait(30000));
    EXPECT_GT(receiver.posts.load(), 0);
    {
        CriticalSectionLock guard(engine_->lock());
        EXPECT_TRUE(t->State & TS_GENERATING);
    }

    // The stop waits for the run in progress, running the caller's message pump meanwhile.
    int pumps = 0;
    engine_->set_message_pump([&] {
        if (++pumps == 3) release.set();
    });
    engine_->stop();
    EXPECT_GE(pumps, 3);
    EXPECT_EQ(probe(*engine_).running_threads(), 0);
    EXPECT_TRUE(engine_->tasks().empty());
    EXPECT_GE(t->SeqNo, 4u);
    EXPECT_FALSE(t->Processor || t->DataSource || t->DataLink);
    engine_->stop();  // a second stop finds nothing to do

    // Once unregistered, the receiver is not called any more.
    engine_->set_change_receiver(nullptr);
    int seen = receiver.posts.load();
    probe(*engine_).notify_changed();
    EXPECT_EQ(receiver.posts.load(), seen);
}

TEST_F(EngineTest, FindTaskAndTaskIds) {
    rc_ptr<qvdoc_task> a = engine_->add_task(periodic(60));
    rc_ptr<qvdoc_task> b = engine_->add_task(periodic(60));
    rc_ptr<qvdoc_task> c = engine_->add_task(periodic(60));
    EXPECT_EQ(a->Id, 1u);
    EXPECT_EQ(c->Id, 3u);
    engine_->delete_task(a.get());
    EXPECT_FALSE(engine_->find_task(1));
    EXPECT_EQ(engine_->find_task(3).get(), c.get());
    EXPECT_EQ(engine_->add_task(periodic(60))->Id, 4u);
    EXPECT_EQ(a->ref_count(), 1);  // the list let its reference go
}

// A store that cannot be read whole: reported in the log, nothing of it used,
// nothing written back to it. A store that reads again clears the mark.
TEST_F(EngineTest, UnreadableStoreIsReportedAndNeverWritten) {
    rc_ptr<qvdoc_task> a = engine_->add_task(periodic(60));
    ASSERT_TRUE(a);
    engine_.reset();
    reg_close_hives();
    const std::string db = registry_ + "/machine.db";
    const std::string good = read_whole_file(db);
    write_file(db, "not a store, just text\n");
    make_engine();
    engine_->load();
    EXPECT_TRUE(engine_->tasks().empty());
    EXPECT_NE(engine_->store_error().find(db + ": file is not a database"), std::string::npos)
        << engine_->store_error();
    EXPECT_NE(log_text().find("Error reading the task store: " + db + ": file is not a database"), std::string::npos)
        << log_text();
    EXPECT_FALSE(task_store_damage().empty());
    // An operator's new task and a run stay in memory only.
    rc_ptr<qvdoc_task> b = engine_->add_task(periodic(60));
    EXPECT_FALSE(b->save(false));
    EXPECT_FALSE(save_seq_no(7));
    engine_.reset();
    reg_close_hives();
    EXPECT_EQ(read_whole_file(db), "not a store, just text\n");
    EXPECT_FALSE(fs::exists(db + "-wal"));

    write_file(db, good);
    make_engine();
    engine_->load();
    EXPECT_EQ(engine_->store_error(), "");
    EXPECT_EQ(engine_->tasks().size(), 1u);
    EXPECT_EQ(task_store_damage(), "");
}

// A task whose stored output path holds a NUL (from an import or an older
// store) is left out at load and named in the log: it never runs with the path
// cut at the NUL, the task beside it runs, and a new task leaves its key alone.
TEST_F(EngineTest, AStoredTaskHoldingAControlCharacterIsRefusedAndNeverRun) {
    ASSERT_TRUE(engine_->add_task(periodic(60)));
    ASSERT_TRUE(engine_->add_task(periodic(60, out_ + "/good.rpt")));
    engine_.reset();
    HKEY k = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, (std::string(k_task_list_key_path) + "\\2").c_str(), KEY_ALL_ACCESS,
                              &k),
              ERROR_SUCCESS);
    const std::string pasted = out_ + std::string("/good\0.rpt\x01\x02\t\x1b\x7f\r\nX", 18);
    ASSERT_EQ(reg_set_value_ex(k, "DstPath", REG_SZ, pasted.c_str(), static_cast<std::uint32_t>(pasted.size() + 1)),
              ERROR_SUCCESS);
    reg_close_key(k);
    const std::string key2 = std::string(k_task_list_key_path) + "\\2";
    std::string stored;
    ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, key2.c_str(), stored));

    make_engine();
    engine_->load();
    EXPECT_EQ(engine_->store_error(), "");
    ASSERT_EQ(engine_->tasks().size(), 1u);
    EXPECT_EQ(engine_->tasks()[0]->Id, 1u);
    ASSERT_EQ(engine_->refused_tasks().size(), 1u);
    EXPECT_NE(log_text().find("Stored task 2 is not loaded: its value DstPath holds the control character U+0000\r\n"),
              std::string::npos)
        << log_text();
    for (int i = 0; i < 3; ++i) tick_at(now_ + 60);
    EXPECT_TRUE(exists("daily.rpt"));
    EXPECT_FALSE(exists("good")) << "the path cut at the NUL";
    EXPECT_EQ(engine_->add_task(periodic(60))->Id, 3u);
    std::string after;
    ASSERT_TRUE(reg_export_text(HKEY_LOCAL_MACHINE, key2.c_str(), after));
    EXPECT_EQ(after, stored) << "task 2's key as it was";
}

}  // namespace
