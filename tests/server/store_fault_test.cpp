// The task store on a failing disk, beside a healthy task: the engine's saves
// meet input and output errors (the failing-call library linked into this
// program) and a full or read-only filesystem (a small tmpfs). Pages go on; the
// log says once per fault that the store cannot be written, with its file and
// the system's reason; once the store writes again, what was not stored is
// caught up, so that the next start finds every task as the operator left it;
// what is still unstored at stop is named.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine_fakes.h"
#include "server/task_manager.h"
#include "tests/support/engine_probe.h"
#include "tests/support/failing_calls.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

class StoreFaultTest : public temp_env_test {
protected:
    void SetUp() override {
        temp_env_test::SetUp();
        out_ = root_ + "/out";
        fs::create_directories(out_);
        tmpl_ = root_ + "/daily.htm";
        std::ofstream(tmpl_, std::ios::binary) << "<html>IMAGES=1\r\n</html>\r\n";
        db_ = registry_ + "/machine.db";
        make_engine();
    }
    void TearDown() override {
        failing_calls::clear();
        engine_.reset();
        reg_close_hives();
        temp_env_test::TearDown();
    }

    void make_engine() {
        engine_.reset();
        engine_ = std::make_unique<qvdoc_task_manager>(&factory_);
        engine_->set_clock([this] { return now_; });
    }
    // The engine stopped and started again on the store, as at a restart.
    void restart() {
        make_engine();
        reg_close_hives();
        engine_->load();
    }
    qvdoc_task_settings periodic(const std::string& name, std::uint32_t period = 3600) {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_SCHEDULED | TF_PERIODIC;
        s.Period = period;
        s.SrcPath = tmpl_;
        s.DstPath = out_ + "/" + name + ".rpt";
        return s;
    }
    void tick(std::uint32_t seconds = 1) {
        now_ += seconds;
        engine_->scheduler_tick();
    }
    void run(qvdoc_task* task) {
        engine_->run_now(task, false);
        tick();
    }
    rc_ptr<qvdoc_task> stored(std::uint32_t id) {
        CriticalSectionLock g(engine_->lock());
        for (const auto& t : engine_->tasks())
            if (t->Id == id) return t;
        return nullptr;
    }
    std::string log_text() { return read_daily_logs(home_); }

    fake_world world_;
    fake_factory factory_{world_};
    std::uint32_t now_ = 1780000000u;
    std::unique_ptr<qvdoc_task_manager> engine_;
    std::string out_, tmpl_, db_;
};

// While the store's writes fail: the healthy task runs and is copied, a task is
// added and another edited. One line says the fault; after it, the store
// catches up and the next start has all of it.
TEST_F(StoreFaultTest, FailedSavesAreSaidOnceAndCaughtUpWhenTheStoreWritesAgain) {
    const struct {
        const char* call;
        int err;
        const char* reason;
    } faults[] = {
        {"pwrite", EIO, "disk I/O error (Input/output error)"},
        {"fsync", EIO, "disk I/O error (Input/output error)"},
        {"pwrite", ENOSPC, "database or disk is full (No space left on device)"},
    };
    int round = 0;
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.call) + " " + std::strerror(f.err));
        // A store and a log of the round's own.
        registry_ = root_ + "/registry" + std::to_string(round);
        home_ = root_ + "/home" + std::to_string(++round);
        db_ = registry_ + "/machine.db";
        fs::create_directories(home_);
        setenv("PAGEWELL_REGISTRY", registry_.c_str(), 1);
        setenv("PAGEWELL_HOME", home_.c_str(), 1);
        restart();

        rc_ptr<qvdoc_task> healthy = engine_->add_task(periodic("healthy"));
        rc_ptr<qvdoc_task> edited = engine_->add_task(periodic("edited"));
        run(healthy.get());
        ASSERT_EQ(log_text(), "");

        failing_calls::fail(f.call, registry_.c_str(), f.err);
        rc_ptr<qvdoc_task> added = engine_->add_task(periodic("added"));
        qvdoc_task_settings changed = edited->settings();
        changed.Period = 900;
        engine_->update_task(edited.get(), changed);
        // Pages go on through several passes and housekeeping rounds.
        for (int i = 0; i < 4; ++i) {
            run(healthy.get());
            run(added.get());
            tick(6);
        }
        EXPECT_GT(failing_calls::failed(), 0);
        EXPECT_TRUE(fs::exists(out_ + "/healthy.rpt"));
        EXPECT_TRUE(fs::exists(out_ + "/added.rpt"));
        const std::uint32_t last_run = healthy->LastRun, seq_no = probe(*engine_).seq_no();
        std::string log = log_text();
        EXPECT_EQ(count_of(log, "Error writing the task store"), 1u) << log;
        EXPECT_NE(log.find("Error writing the task store: " + db_ + ": " + f.reason + "\r\n"), std::string::npos) << log;

        failing_calls::clear();
        tick(6);
        log = log_text();
        EXPECT_NE(log.find("The task store is written again: " + db_ + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(count_of(log, "Error writing the task store"), 1u) << log;

        restart();
        EXPECT_EQ(log_text().find("is not stored"), std::string::npos) << log_text();
        EXPECT_EQ(probe(*engine_).seq_no(), seq_no);
        ASSERT_TRUE(stored(added->Id)) << "the task added while the store failed";
        EXPECT_EQ(stored(added->Id)->DstPath, added->DstPath);
        ASSERT_TRUE(stored(edited->Id));
        EXPECT_EQ(stored(edited->Id)->Period, 900u);
        ASSERT_TRUE(stored(healthy->Id));
        EXPECT_EQ(stored(healthy->Id)->LastRun, last_run);
        EXPECT_EQ(stored(healthy->Id)->PersistFiles, healthy->PersistFiles);
    }
}

// A fault that only the sequence counter met, and that a later run's write of it
// ended, is over too: it is said to be over, and the next fault is said again.
TEST_F(StoreFaultTest, AFaultOnlyTheCounterMetEndsAndTheNextIsSaidAgain) {
    rc_ptr<qvdoc_task> first = engine_->add_task(periodic("first"));
    rc_ptr<qvdoc_task> second = engine_->add_task(periodic("second"));
    // Both due in one pass: the first run's counter meets the one failing sync,
    // the second's is written.
    failing_calls::clear();
    failing_calls::fail("fsync", registry_.c_str(), EIO, 1);
    engine_->run_now(first.get(), false);
    engine_->run_now(second.get(), false);
    tick();
    ASSERT_EQ(failing_calls::failed(), 1);
    tick(6);
    const std::string error = "Error writing the task store: " + db_ + ": disk I/O error (Input/output error)\r\n";
    EXPECT_EQ(count_of(log_text(), error), 1u) << log_text();
    EXPECT_EQ(count_of(log_text(), "The task store is written again"), 1u) << log_text();

    failing_calls::clear();
    failing_calls::fail("fsync", registry_.c_str(), EIO);
    run(first.get());
    EXPECT_EQ(count_of(log_text(), error), 2u) << log_text();
}

// While the store still fails, each catch-up tries one save, not one for each
// task that waits: on a slow failing disk, a save per task would hold the
// engine's lock for the time of them all at every pass.
TEST_F(StoreFaultTest, ACatchUpOnAStoreThatStillFailsTriesOneSave) {
    std::vector<rc_ptr<qvdoc_task>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(engine_->add_task(periodic("t" + std::to_string(i))));
    failing_calls::clear();
    failing_calls::fail("pwrite", registry_.c_str(), EIO);
    for (const auto& t : tasks) run(t.get());
    tick(6);
    tick(6);
    // What one failed save costs.
    failing_calls::clear();
    failing_calls::fail("pwrite", registry_.c_str(), EIO);
    {
        CriticalSectionLock g(engine_->lock());
        EXPECT_FALSE(tasks[0]->save(true));
    }
    const int one_save = failing_calls::failed();
    ASSERT_GT(one_save, 0);
    failing_calls::clear();
    failing_calls::fail("pwrite", registry_.c_str(), EIO);
    tick(6);
    EXPECT_EQ(failing_calls::failed(), one_save);

    failing_calls::clear();
    tick(6);
    EXPECT_EQ(count_of(log_text(), "The task store is written again"), 1u) << log_text();
    const std::uint32_t last_run = tasks.back()->LastRun;
    restart();
    ASSERT_TRUE(stored(tasks.back()->Id));
    EXPECT_EQ(stored(tasks.back()->Id)->LastRun, last_run);
}

// A store that still fails when the engine stops: a last try, then a line for
// each task and for the counter whose changes the next start will not see.
TEST_F(StoreFaultTest, WhatIsStillUnstoredAtStopIsNamed) {
    rc_ptr<qvdoc_task> healthy = engine_->add_task(periodic("healthy"));
    failing_calls::fail("pwrite", registry_.c_str(), EIO);
    rc_ptr<qvdoc_task> added = engine_->add_task(periodic("added"));
    run(healthy.get());
    const std::uint32_t seq_no = probe(*engine_).seq_no();
    engine_.reset();
    failing_calls::clear();
    const std::string why = db_ + ": disk I/O error (Input/output error)";
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "Error writing the task store: " + why + "\r\n"), 1u) << log;
    EXPECT_NE(log.find("Task 1 is not stored: its changes are lost at the next start (" + why + ")\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Task 2 is not stored: its changes are lost at the next start (" + why + ")\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The run sequence number " + std::to_string(seq_no) + " is not stored (" + why + ")\r\n"),
              std::string::npos)
        << log;
    restart();
    EXPECT_TRUE(stored(1));
    EXPECT_FALSE(stored(2)) << "as the log said";
}

// The store's folder filled up, then remounted read-only: the same once-said
// fault and the same catch-up once space or writing returns.
TEST_F(StoreFaultTest, AFullOrReadOnlyStoreDiskIsSaidOnceAndCaughtUp) {
    engine_.reset();
    small_disk disk(registry_, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.why();
    const struct {
        const char* name;
        const char* reason;
    } faults[] = {{"full", "database or disk is full (No space left on device)"}, {"read-only", "Read-only file system"}};
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        restart();
        rc_ptr<qvdoc_task> healthy = engine_->add_task(periodic(std::string("healthy-") + f.name));
        run(healthy.get());
        const bool full = std::string(f.name) == "full";
        if (full) {
            ASSERT_TRUE(disk.fill(0));
        } else {
            // A filesystem with files open for writing stays writable: the
            // store's files are closed first, as between two starts.
            reg_close_hives();
            ASSERT_TRUE(disk.remount(true)) << std::strerror(errno);
        }
        rc_ptr<qvdoc_task> added = engine_->add_task(periodic(std::string("added-") + f.name));
        for (int i = 0; i < 3; ++i) {
            run(healthy.get());
            run(added.get());
            tick(6);
        }
        EXPECT_TRUE(fs::exists(out_ + "/added-" + f.name + ".rpt"));
        std::string log = log_text();
        EXPECT_EQ(count_of(log, "Error writing the task store: " + db_ + ": "), 1u) << log;
        EXPECT_NE(log.find(f.reason), std::string::npos) << log;

        if (full)
            disk.free_space();
        else
            ASSERT_TRUE(disk.remount(false)) << std::strerror(errno);
        tick(6);
        EXPECT_EQ(count_of(log_text(), "The task store is written again: " + db_ + "\r\n"), 1u) << log_text();
        const std::uint32_t last_run = healthy->LastRun;
        restart();
        ASSERT_TRUE(stored(added->Id));
        EXPECT_EQ(stored(added->Id)->DstPath, added->DstPath);
        EXPECT_EQ(stored(healthy->Id)->LastRun, last_run);
        // The next round starts with an empty log and store.
        engine_.reset();
        reg_close_hives();
        for (const auto& e : fs::directory_iterator(registry_)) fs::remove(e.path());
        for (const auto& e : fs::directory_iterator(home_)) fs::remove(e.path());
    }
}

// A store on a disk with little room: its write-ahead log takes what there is
// long before it would be folded into the file. The store makes room in the
// log it holds and goes on writing, rather than failing until a restart.
TEST_F(StoreFaultTest, AStoreWhoseLogFillsItsDiskWritesOnInTheRoomItHas) {
    engine_.reset();
    small_disk disk(registry_, 256 << 10);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.why();
    restart();
    engine_->add_task(periodic("busy"));
    // The task in the store's file, as after any earlier stop.
    restart();
    rc_ptr<qvdoc_task> t = stored(1);
    int runs = 0;
    while (log_text().find("Error writing the task store") == std::string::npos && runs < 500) {
        run(t.get());
        ++runs;
    }
    ASSERT_LT(runs, 500) << "the disk never filled";
    for (int i = 0; i < 20; ++i) {
        run(t.get());
        tick(6);
    }
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "Error writing the task store: " + db_ + ": database or disk is full"), 1u) << log;
    EXPECT_EQ(count_of(log, "The task store is written again: " + db_ + "\r\n"), 1u) << log;
    const std::uint32_t last_run = t->LastRun;
    restart();
    ASSERT_TRUE(stored(t->Id));
    EXPECT_EQ(stored(t->Id)->LastRun, last_run);
}

// A save too large for the database's memory writes part of itself before its
// end; when that write fails, the database rolls the whole save back by itself.
// Nothing of the save is kept then: the values after the failure are not
// written one by one outside it, so the store keeps the old task whole.
TEST_F(StoreFaultTest, ASaveThatFailsPartWayKeepsTheOldTaskWhole) {
    rc_ptr<qvdoc_task> t = engine_->add_task(periodic("big"));
    run(t.get());
    const std::uint32_t old_run = t->LastRun;
    const qvdoc_string_list old_files = t->OldFiles;
    {
        CriticalSectionLock g(engine_->lock());
        for (int i = 0; i < 40000; ++i) t->OldFiles.push_back("page_" + std::to_string(i) + std::string(80, 'x') + ".htm");
        t->LastRun = old_run + 1000;
        // One failed write, then the disk works again.
        failing_calls::fail("pwrite", registry_.c_str(), EIO, 1);
        EXPECT_FALSE(t->save(true));
    }
    EXPECT_EQ(failing_calls::failed(), 1);
    failing_calls::clear();
    restart();
    ASSERT_TRUE(stored(t->Id));
    EXPECT_EQ(stored(t->Id)->LastRun, old_run);
    EXPECT_EQ(stored(t->Id)->OldFiles, old_files);
}

}  // namespace
