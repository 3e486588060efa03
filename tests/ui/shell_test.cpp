/*
 * Runs the Pagewell application in-process against a prepared task store and checks its window,
 * commands, message boxes and worker threads. The shell_test fixture stores two tasks and builds
 * the application object, and the test body calls start() once its own preparations are done; the
 * frame, view and document are borrowed from the application after that. Message boxes are not
 * answered by hand: they collect in boxes_, and answer_ holds the reply a test wants given. Task
 * fields are shared with the engine's workers, so tests that change them do so under the engine's
 * lock. Two plain tests need no window and check column widths and version text.
 */
#include <fstream>
#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>
#include <chrono>
#include <clocale>
#include <future>
#include <thread>
#include <unistd.h>

#include "res/res.h"
#include "server/strings.h"
#include "server/task.h"
#include "server/task_store.h"
#include "tests/support/engine_probe.h"
#include "tests/ui/ui_fixture.h"
#include "ui/app.h"
#include "ui/doc.h"
#include "ui/globals.h"
#include "ui/task_image_list.h"
#include "ui/main_frame.h"
#include "ui/task_list_view.h"
#include "ui/task_parms_dlg.h"
#include "ui/version.h"

namespace {

// Two tasks that never come due on their own: a daily one and one run by command.
class shell_test : public ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        // The store is filled before the application exists, because InitInstance is what reads
        // it. Ids 1 and 2 become rows 0 and 1. Both tasks carry TF_BY_COMMAND and zero times, so
        // no worker starts one in the middle of a test; task 2 is paused as well.
        store_tasks({{1, TF_BY_COMMAND, 0, 0, "/srv/rep/daily.htm", "/srv/out/daily.htm"},
                     {2, TF_BY_COMMAND | TF_PAUSED, 0, 0, "/srv/rep/", "/srv/out/shift.htm"}});
        app_ = std::make_unique<CPagewellApp>();
        app_->splash_ms = 0;
    }
    void TearDown() override {
        // The application goes first and the base fixture last, the reverse of SetUp. The three
        // raw pointers below must not be used after this.
        app_.reset();
        ui_test::TearDown();
    }
    // Kept out of SetUp so that a test can first change splash_ms, damage the store or replace the
    // lock key hook, all of which must be in place before InitInstance runs.
    void start() {
        ASSERT_TRUE(app_->InitInstance());
        frame_ = app_->frame();
        view_ = frame_->view();
        doc_ = app_->doc();
    }
    QTreeWidgetItem* row(int i) { return view_->topLevelItem(i); }
    void select(int i) { view_->setCurrentItem(row(i)); }
    bool enabled(int id) {
        // A QAction only reports the state last given to it, so the command states are brought up
        // to date with the selection before one is read.
        frame_->UpdateCommandUI();
        return frame_->action(id)->isEnabled();
    }

    std::unique_ptr<CPagewellApp> app_;
    // Borrowed from app_ and null until start() has run.
    CMainFrame* frame_ = nullptr;
    CTaskListView* view_ = nullptr;
    CPagewellDoc* doc_ = nullptr;
};

TEST_F(shell_test, StartsWithWindowListAndWorkersAndRefusesASecondInstance) {
    app_->splash_ms = 30;
    start();
    // A null locale only queries the setting. On Unix Qt's application object adopts the locale of
    // the environment, and under one with a decimal comma printf and strtod would write and read
    // numbers differently, so the numeric category has to be "C" after start.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    EXPECT_EQ(g_pDoc, doc_);
    EXPECT_EQ(doc_->view, view_);
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("QUORVEL 5 - Pagewell"));
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 5);
    ASSERT_EQ(view_->topLevelItemCount(), 2);
    EXPECT_EQ(row(0)->data(0, CTaskListView::id_role).toUInt(), 1u);
    EXPECT_EQ(row(1)->data(0, CTaskListView::id_role).toUInt(), 2u);
    ASSERT_NE(g_taskImageList, nullptr);
    // Valid image indexes are therefore 0 to 21; 21 is the highest one the row tests below expect.
    EXPECT_EQ(g_taskImageList->count(), 22);

    // A second application object in the same process stands for a second start of the program. It
    // has to be refused with one box, get no frame and leave the global document pointer and the
    // five running threads of the first as they were.
    CPagewellApp second;
    second.splash_ms = 0;
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.frame(), nullptr);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Pagewell is already started");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].style, MB_OK | MB_ICONSTOP);
    // The first instance goes on undisturbed.
    EXPECT_EQ(g_pDoc, doc_);
    EXPECT_TRUE(frame_->isVisible());
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 5);

    // Another runtime folder has no named event of the first, but the store is
    // the first's all the same.
    std::filesystem::create_directories(root_ + "/run2");
    // With the runtime folder changed, the check that stopped the second instance finds nothing,
    // so the refusal has to come from the store's own ownership check. That shows in the different
    // message text.
    setenv("XDG_RUNTIME_DIR", (root_ + "/run2").c_str(), 1);
    CPagewellApp third;
    third.splash_ms = 0;
    EXPECT_FALSE(third.InitInstance());
    EXPECT_EQ(third.frame(), nullptr);
    ASSERT_EQ(boxes_.size(), 2u);
    // The owner named is this very process, since all three instances live in it. The box has
    // index 1 because boxes_ still holds the second instance's message.
    EXPECT_EQ(boxes_[1].text, "The task store " + root_ + "/registry is in use by the Pagewell server of process " +
                                  std::to_string(::getpid()));
    EXPECT_EQ(boxes_[1].caption, "Error");
    EXPECT_EQ(boxes_[1].style, MB_OK | MB_ICONSTOP);
    EXPECT_EQ(g_pDoc, doc_);
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 5);
}

// A store that cannot be read: the program starts with no task and says why in
// its error box.
TEST_F(shell_test, UnreadableStoreShowsItsReason) {
    // The store must be closed before its file is replaced; otherwise the open handles would go on
    // using the removed file.
    reg_close_hives();
    const std::string db = root_ + "/registry/machine.db";
    std::filesystem::remove(db);
    // A directory in the file's place cannot be opened as a file by any user. Taking away read
    // permission would not do, as root can read the file regardless.
    std::filesystem::create_directory(db);
    start();
    EXPECT_EQ(view_->topLevelItemCount(), 0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Error reading the task store: " + db + ": Is a directory");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].style, MB_OK | MB_ICONSTOP);
}

// A stored task whose output path holds a NUL (an import, an older store) is
// named at start with the value and the character, and left out of the list.
TEST_F(shell_test, AStoredTaskHoldingAControlCharacterIsNamedAtStartAndLeftOut) {
    HKEY k = nullptr;
    ASSERT_EQ(reg_open_key_ex(HKEY_LOCAL_MACHINE, (std::string(k_task_list_key_path) + "\\2").c_str(), KEY_ALL_ACCESS,
                              &k),
              ERROR_SUCCESS);
    // The array is 26 bytes long: 12 before the embedded NUL, the NUL itself, 12 more characters
    // and the terminator. Several control characters follow the NUL, yet the message expected
    // below names just U+0000, the first one.
    const char pasted[] = "reports/good\0.htm\x01\x02\t\x1b\x7f\r\nX";
    // The length comes from sizeof because strlen would stop at the embedded NUL and store only
    // the 12 bytes "reports/good", which hold nothing to object to.
    ASSERT_EQ(reg_set_value_ex(k, "DstPath", REG_SZ, pasted, sizeof pasted), ERROR_SUCCESS);
    reg_close_key(k);
    start();
    ASSERT_EQ(view_->topLevelItemCount(), 1);
    EXPECT_EQ(row(0)->data(0, CTaskListView::id_role).toUInt(), 1u);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Stored task 2 is not loaded: its value DstPath holds the control character U+0000");
    EXPECT_EQ(boxes_[0].style, MB_OK | MB_ICONSTOP);
}

// A store file cut to zero bytes is damage, not a new store: the program says
// so and writes nothing into it.
TEST_F(shell_test, EmptyStoreFileIsReportedAndLeftAlone) {
    reg_close_hives();
    const std::string db = root_ + "/registry/machine.db";
    // The database's side files go too, so that no content is left beside the emptied file from
    // which it could be recovered. Removing a file that does not exist returns false and does not
    // throw, so it does not matter whether they are there.
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    std::filesystem::resize_file(db, 0);
    start();
    EXPECT_EQ(view_->topLevelItemCount(), 0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Error reading the task store: " + db + ": damaged store: the file is empty");
    // SQLite takes an empty file for a new database and would fill it on the first write, so a
    // size still at zero shows that start wrote nothing.
    EXPECT_EQ(std::filesystem::file_size(db), 0u);
}

TEST_F(shell_test, RowsShowNamesTimesAndStateIcons) {
    start();
    EXPECT_EQ(row(0)->text(0), QStringLiteral("daily.htm"));
    EXPECT_EQ(row(1)->text(0), QStringLiteral("rep/"));  // last named component with its separator
    EXPECT_EQ(row(0)->text(1), QStringLiteral("/srv/out/daily.htm"));
    for (int c = 2; c <= 6; ++c) EXPECT_TRUE(row(0)->text(c).isEmpty()) << c;  // all times 0
    EXPECT_EQ(row(1)->data(0, CTaskListView::image_role).toInt(), 2);        // paused

    // One combination of state bits with the icon and overlay expected in the four icon columns.
    // Index i of both arrays belongs to column cols[i] in the loop below, so index 1 is column 2.
    struct state_case {
        std::uint32_t state;
        bool paused;
        int images[4];    // columns 0, 2, 3, 4
        int overlays[4];
    };
    // Work in progress hides an earlier failure: TS_PRINTING with TS_PRINT_FAILED gives column 2
    // the busy image 5 and overlay 0, while TS_PRINT_FAILED alone gives image 4 and overlay 1. In
    // column 0, a paused task shows image 2 and still carries the overlay of a failed generation.
    const state_case cases[] = {
        {0, false, {0, 4, 6, 20}, {0, 0, 0, 0}},
        {TS_GENERATING | TS_GENERATE_FAILED, false, {3, 4, 6, 20}, {0, 0, 0, 0}},
        {TS_GENERATE_FAILED, true, {2, 4, 6, 20}, {1, 0, 0, 0}},
        {TS_PRINT_FAILED | TS_UPLOAD_FAILED | TS_MAIL_FAILED, false, {0, 4, 6, 20}, {0, 1, 1, 1}},
        {TS_PRINTING | TS_PRINT_FAILED | TS_UPLOADING | TS_MAILING | TS_MAIL_FAILED, false, {0, 5, 7, 21}, {0, 0, 0, 0}},
    };
    rc_ptr<qvdoc_task> t = doc_->FindTask(1);
    ASSERT_TRUE(t);
    for (const auto& c : cases) {
        {
            // The workers share these fields, so the change and the row update that reads them
            // happen under one hold of the lock.
            CriticalSectionLock lock(doc_->engine().lock());
            t->State = c.state;
            t->Flags = c.paused ? (TF_BY_COMMAND | TF_PAUSED) : TF_BY_COMMAND;
            // Any time other than 0 must give column 2 a text; the check after the inner loop
            // relies on it.
            t->LastPrint = 1700000000;
            view_->UpdateTask(t.get());
        }
        const int cols[4] = {0, 2, 3, 4};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(row(0)->data(cols[i], CTaskListView::image_role).toInt(), c.images[i]) << c.state << " col " << cols[i];
            EXPECT_EQ(row(0)->data(cols[i], CTaskListView::overlay_role).toInt(), c.overlays[i]) << c.state << " col " << cols[i];
        }
        EXPECT_FALSE(row(0)->text(2).isEmpty());
    }
}

// What the first tick does to every task: a refresh writes each changed row
// from its own task, and the engine's lock is free while the cells are written.
TEST_F(shell_test, ARefreshWritesEachChangedRowFromItsTaskWithTheEngineLockFree) {
    start();
    for (int i = 0; i < 5; ++i) {
        qvdoc_task_settings s;
        s.reset();
        s.Flags = TF_BY_COMMAND;
        s.SrcPath = "/srv/rep/extra" + std::to_string(i) + ".htm";
        s.DstPath = "/srv/out/extra" + std::to_string(i) + ".htm";
        // Adding a task to the engine does not by itself give it a row here; the row is inserted
        // separately. Five new tasks and the two stored ones make seven.
        doc_->InsertTaskRow(doc_->engine().add_task(s).get());
    }
    ASSERT_EQ(view_->topLevelItemCount(), 7);
    std::vector<std::uint32_t> next_runs;
    {
        CriticalSectionLock lock(doc_->engine().lock());
        std::uint32_t t = 1700000000;
        for (const auto& task : doc_->engine().tasks()) {
            // Steps of 3661 seconds, one hour, one minute and one second, give the tasks different
            // times: 1700003661, then 1700007322 and so on. A row written from the wrong task
            // would show the wrong text in column 5.
            task->NextRun = t += 3661;
            doc_->engine().mark_changed(*task);
            next_runs.push_back(task->NextRun);
        }
    }
    int writes = 0;
    bool lock_free = true;
    // Kept until the refresh is over: one that waits for a held lock must not be waited for here.
    std::vector<std::future<void>> others;
    // The model emits dataChanged while a cell is being written, so this handler runs in the
    // middle of the refresh. A different thread has to try the lock, because an attempt from this
    // one could succeed on a re-entrant lock even if the refresh held it.
    QObject::connect(view_->model(), &QAbstractItemModel::dataChanged, view_, [&] {
        ++writes;
        if (!lock_free) return;
        others.push_back(std::async(std::launch::async, [&] { CriticalSectionLock lock(doc_->engine().lock()); }));
        // A lock not obtained within five seconds counts as held. The flag then stays false and
        // stops further attempts, so a failing run costs one timeout and not one for each cell.
        // Destroying a future from std::async blocks until its thread ends, which is why they are
        // kept outside the handler.
        lock_free = others.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    doc_->RefreshChangedTasks();
    // The refresh has returned, so a thread that was stuck behind its lock can now finish.
    for (auto& f : others) f.wait();
    EXPECT_GT(writes, 0);
    EXPECT_TRUE(lock_free);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(row(i)->data(0, CTaskListView::id_role).toUInt(), doc_->engine().tasks()[i]->Id);
        EXPECT_EQ(row(i)->text(5), CTaskListView::time_text(next_runs[i])) << i;
    }
    // The refresh must also clear the change mark, or the next one would write the same rows
    // again.
    CriticalSectionLock lock(doc_->engine().lock());
    for (const auto& task : doc_->engine().tasks()) EXPECT_EQ(task->State & TS_CHANGED, 0u);
}

TEST(task_list_columns, WidthsFollowTheClientWidthAndNeverGoNegative) {
    int w[7];
    // The widths add up to the client width. The path columns get 15 and 35 percent, 150 and 350,
    // the three icon columns 20 each, and the remaining 440 is halved into 220 for each time
    // column, which covers the 200 asked for.
    CTaskListView::column_widths(1000, 200, w);
    EXPECT_EQ(std::vector<int>(w, w + 7), (std::vector<int>{150, 350, 20, 20, 20, 220, 220}));
    // Time columns that need more take it from the path columns, 15 to 35.
    CTaskListView::column_widths(1000, 270, w);
    // Two time columns of 270 and 60 for the icons leave 400, which is split 15 to 35 into 120 and
    // 280.
    EXPECT_EQ(std::vector<int>(w, w + 7), (std::vector<int>{120, 280, 20, 20, 20, 270, 270}));
    CTaskListView::column_widths(101, 0, w);  // R = 101 - 15 - 35 - 60 = -9
    EXPECT_EQ(std::vector<int>(w, w + 7), (std::vector<int>{15, 35, 20, 20, 20, 0, 0}));
    CTaskListView::column_widths(0, 100, w);
    for (int v : w) EXPECT_GE(v, 0);
}

TEST_F(shell_test, StateChangesReachTheRowsOnlyThroughThePostedNotice) {
    start();
    rc_ptr<qvdoc_task> t = doc_->FindTask(1);
    ASSERT_TRUE(t);
    // Plays the part of an engine worker: it changes the task and marks it under the lock, and
    // sends the notice only after the lock is released.
    std::thread worker([&] {
        {
            CriticalSectionLock lock(doc_->engine().lock());
            t->State |= TS_PRINTING;
            doc_->engine().mark_changed(*t);
        }
        probe(doc_->engine()).notify_changed();
    });
    // Joining first makes sure the notice has been sent before the row is looked at, so an
    // unchanged icon means the notice is waiting and not that the worker was slow.
    worker.join();
    // The worker touched no window: the row changes when the queued notice is handled.
    EXPECT_EQ(row(0)->data(2, CTaskListView::image_role).toInt(), 4);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(row(0)->data(2, CTaskListView::image_role).toInt(), 5);
    CriticalSectionLock lock(doc_->engine().lock());
    EXPECT_EQ(t->State & TS_CHANGED, 0u);
}

TEST_F(shell_test, CommandsFollowTheSelectionAndThePausedFlag) {
    start();
    view_->clearSelection();
    const int always[] = {ID_TASK_NEW, ID_APP_EXIT, ID_APP_ABOUT, ID_HELP_FINDER, ID_VIEW_TOOLBAR, ID_VIEW_STATUS_BAR};
    const int on_selection[] = {ID_TASK_REMOVE, ID_TASK_SETTINGS, ID_RUN_PAUSE, ID_RUN_RESUME, ID_RUN_NOW, ID_PRINT_NOW};
    for (int id : always) EXPECT_TRUE(enabled(id)) << id;
    for (int id : on_selection) EXPECT_FALSE(enabled(id)) << id;

    select(0);
    EXPECT_TRUE(enabled(ID_TASK_REMOVE));
    EXPECT_TRUE(enabled(ID_RUN_NOW));
    EXPECT_TRUE(enabled(ID_RUN_PAUSE));
    EXPECT_FALSE(enabled(ID_RUN_RESUME));
    // No events are processed between the command and the check, so the row has to be updated by
    // the command itself and not by a posted notice.
    frame_->OnCommand(ID_RUN_PAUSE);
    EXPECT_EQ(row(0)->data(0, CTaskListView::image_role).toInt(), 2);  // at once
    EXPECT_FALSE(enabled(ID_RUN_PAUSE));
    EXPECT_TRUE(enabled(ID_RUN_RESUME));
    frame_->OnCommand(ID_RUN_RESUME);
    EXPECT_EQ(row(0)->data(0, CTaskListView::image_role).toInt(), 0);
    EXPECT_TRUE(enabled(ID_RUN_PAUSE));
}

TEST_F(shell_test, RemoveAsksWithNoAsDefaultAndOnlyYesRemoves) {
    start();
    select(0);
    answer_ = IDNO;
    frame_->OnCommand(ID_TASK_REMOVE);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Remove task, are you sure ?");
    EXPECT_EQ(boxes_[0].caption, "Confirm action");
    // The second button is No, so pressing Enter by reflex does not remove a task.
    EXPECT_EQ(boxes_[0].style, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    EXPECT_EQ(boxes_[0].owner, static_cast<void*>(view_));
    EXPECT_EQ(view_->topLevelItemCount(), 2);
    EXPECT_TRUE(doc_->FindTask(1));

    answer_ = IDYES;
    select(0);
    frame_->OnCommand(ID_TASK_REMOVE);
    EXPECT_EQ(view_->topLevelItemCount(), 1);
    EXPECT_FALSE(doc_->FindTask(1));
    EXPECT_EQ(row(0)->data(0, CTaskListView::id_role).toUInt(), 2u);
}

TEST_F(shell_test, NewAndEditGoThroughTheDialogAndCancelChangesNothing) {
    start();
    bool accept = true;
    std::function<void(CTaskParmsDlg&)> fill;
    // Takes the place of showing the dialog. Both fill and accept are captured by reference, so
    // the test can change what the user does without installing the hook again. OnOK is called
    // directly and its outcome read from result(); the int casts give the lambda a single return
    // type.
    doc_->run_dialog = [&](CTaskParmsDlg& dlg) {
        if (fill) fill(dlg);
        if (!accept) return int(QDialog::Rejected);
        dlg.OnOK();
        return dlg.result();
    };
    fill = [](CTaskParmsDlg& dlg) {
        static_cast<QLineEdit*>(dlg.control(1019))->setText(QStringLiteral("/srv/rep/new.htm"));
        static_cast<QLineEdit*>(dlg.control(1002))->setText(QStringLiteral("/srv/out/new.htm"));
    };
    // A double-click on empty space creates a task.
    QTest::mouseDClick(view_->viewport(), Qt::LeftButton, {}, QPoint(5, view_->viewport()->height() - 2));
    ASSERT_EQ(view_->topLevelItemCount(), 3);
    std::uint32_t id = row(2)->data(0, CTaskListView::id_role).toUInt();
    rc_ptr<qvdoc_task> t = doc_->FindTask(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->SrcPath, "/srv/rep/new.htm");
    EXPECT_EQ(t->Flags, TF_DAILY);
    EXPECT_EQ(row(2)->text(0), QStringLiteral("new.htm"));

    fill = [](CTaskParmsDlg& dlg) {
        // The dialog must open with the stored values of the task being edited.
        EXPECT_EQ(static_cast<QLineEdit*>(dlg.control(1019))->text(), QStringLiteral("/srv/rep/daily.htm"));
        static_cast<QLineEdit*>(dlg.control(1002))->setText(QStringLiteral("/srv/out/changed.htm"));
    };
    select(0);
    frame_->OnCommand(ID_TASK_SETTINGS);
    EXPECT_EQ(doc_->FindTask(1)->DstPath, "/srv/out/changed.htm");
    EXPECT_EQ(row(0)->text(1), QStringLiteral("/srv/out/changed.htm"));

    accept = false;
    fill = [](CTaskParmsDlg& dlg) {
        static_cast<QLineEdit*>(dlg.control(1002))->setText(QStringLiteral("/discarded"));
    };
    // Cancelling is tried on both paths: the edit must leave DstPath as it was, and the new task
    // must add no row.
    doc_->EditTask(1);
    doc_->NewTask();
    EXPECT_EQ(doc_->FindTask(1)->DstPath, "/srv/out/changed.htm");
    EXPECT_EQ(view_->topLevelItemCount(), 3);
}

TEST_F(shell_test, NoticesRefreshRowsBehindAnOpenDialogAndLeaveItsCopyAlone) {
    start();
    rc_ptr<qvdoc_task> other = doc_->FindTask(1);
    ASSERT_TRUE(other);
    bool ran = false;
    doc_->run_dialog = [&](CTaskParmsDlg& dlg) {
        ran = true;
        // The change comes from another thread while the dialog is open. The worker is joined
        // before events are processed, so its notice is already in the queue by then.
        std::thread([&] {
            {
                CriticalSectionLock lock(doc_->engine().lock());
                other->State |= TS_UPLOADING;
                doc_->engine().mark_changed(*other);
                other->DstPath = "/srv/out/elsewhere.htm";
            }
            probe(doc_->engine()).notify_changed();
        }).join();
        QCoreApplication::processEvents(QEventLoop::AllEvents);  // what the dialog's own loop does
        EXPECT_EQ(row(0)->data(3, CTaskListView::image_role).toInt(), 7);
        // The dialog works on its own copy of the settings, so the path changed in the engine must
        // not show up in it.
        EXPECT_EQ(dlg.settings.DstPath, "/srv/out/daily.htm");
        return int(QDialog::Rejected);
    };
    // A double-click on a row edits that row's task.
    QTest::mouseDClick(view_->viewport(), Qt::LeftButton, {}, view_->visualItemRect(row(0)).center());
    // Without this check the test would pass if the double-click never opened the dialog, since
    // the other expectations sit inside the hook.
    EXPECT_TRUE(ran);
}

TEST_F(shell_test, ClosingAsksAndNoKeepsTheWorkersRunning) {
    start();
    answer_ = IDNO;
    frame_->close();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Stop server, are you sure ?");
    EXPECT_EQ(boxes_[0].caption, "Confirm action");
    EXPECT_EQ(boxes_[0].style, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    EXPECT_TRUE(frame_->isVisible());
    // The question comes before anything is stopped, so after No all five threads must still be
    // there.
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 5);

    answer_ = IDYES;
    frame_->close();
    EXPECT_FALSE(frame_->isVisible());
    // By the time close() returns the workers have ended. The document outlives the closed window,
    // so its engine can still be inspected.
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 0);
    CriticalSectionLock lock(doc_->engine().lock());
    EXPECT_TRUE(doc_->engine().tasks().empty());
}

TEST_F(shell_test, SignalCloseStopsWithoutAsking) {
    start();
    frame_->CloseWithoutAsking();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(frame_->closed());
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 0);
}

TEST_F(shell_test, SignalCloseEndsAnOpenTaskDialogFirst) {
    start();
    // QDialog::Rejected is 0, so -1 tells a dialog that was never run from one that was rejected.
    int result = -1;
    doc_->run_dialog = [&](CTaskParmsDlg& dlg) {
        // The timer is armed before exec() but can only fire once the dialog's own event loop is
        // running, so the close arrives while the dialog is open. If it did not end the dialog,
        // exec() would not return.
        QTimer::singleShot(0, frame_, [this] { frame_->CloseWithoutAsking(); });
        result = dlg.exec();
        return result;
    };
    doc_->EditTask(1);
    EXPECT_EQ(result, int(QDialog::Rejected));
    EXPECT_TRUE(frame_->closed());
    EXPECT_EQ(probe(doc_->engine()).running_threads(), 0);
}

TEST_F(shell_test, BothReturnKeysOpenTheSelectedTasksSettings) {
    start();
    int opened = 0;
    doc_->run_dialog = [&](CTaskParmsDlg&) {
        ++opened;
        return int(QDialog::Rejected);
    };
    frame_->activateWindow();
    // Qt delivers shortcuts only to the active window, and activation is asynchronous on most
    // platforms, so the keys must wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame_));
    view_->setFocus();
    select(0);
    // A disabled action ignores its shortcut, so the settings command has to be enabled for the
    // new selection before the key is sent.
    frame_->UpdateCommandUI();
    QTest::keyClick(view_, Qt::Key_Return);
    EXPECT_EQ(opened, 1);
    QTest::keyClick(view_, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(opened, 2);
    // X11's key map gives the keypad's Enter without the keypad modifier.
    QTest::keyClick(view_, Qt::Key_Enter);
    EXPECT_EQ(opened, 3);
    // This key goes to the frame and not the list; the single box shows that it reached a command.
    QTest::keyClick(frame_, Qt::Key_F1);
    EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(shell_test, HelpContentsOpensTheHelpInTheProgramsFolder) {
    start();
    // The trailing slash is part of the value, and the folder handed to the hook is expected to
    // have it as well.
    std::string home = root_ + "/home/";
    { std::ofstream(home + "qv50help.html") << "<html></html>"; }
    QString opened, folder;
    // Replaces the real launcher and records what it would be given. Returning true reports
    // success, so no error box may follow.
    view_->open_help = [&](const QString& path, const QString& dir, QString&) {
        opened = path;
        folder = dir;
        return true;
    };
    frame_->OnCommand(ID_HELP_FINDER);
    EXPECT_EQ(opened.toStdString(), home + "qv50help.html");
    EXPECT_EQ(folder.toStdString(), home);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(shell_test, MissingHelpFileGivesTheErrorBox) {
    start();
    frame_->OnCommand(ID_HELP_FINDER);
    ASSERT_EQ(boxes_.size(), 1u);
    // The file tried, and why.
    EXPECT_EQ(boxes_[0].text, "Error opening help file\n" + root_ + "/home/qv50help.html: No such file or directory");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].style, MB_OK | MB_ICONSTOP);
}

// A launcher that starts but cannot open the file (as xdg-open without a
// browser) gives the same box as a missing file, once it has ended.
TEST_F(shell_test, AHelpLauncherThatFailsGivesTheErrorBox) {
    start();
    { std::ofstream(root_ + "/home/qv50help.html") << "<html></html>"; }
    const std::string help = root_ + "/home/qv50help.html";
    const struct {
        const char* launcher;
        std::string text;
    } cases[] = {
        {"false", "Error opening help file\n" + help + ": false ended with exit code 1"},
        // Qt names the call that failed before the system's reason.
        {"/no/such/launcher", "Error opening help file\n" + help + ": /no/such/launcher could not be started: "},
    };
    for (const auto& [launcher, text] : cases) {
        boxes_.clear();
        view_->help_launcher = QString::fromLatin1(launcher);
        frame_->OnCommand(ID_HELP_FINDER);
        // The launcher's failure is known only when its process ends, so this polls for up to 100
        // times 20 ms, about two seconds, and stops at the first box.
        for (int i = 0; i < 100 && boxes_.empty(); ++i) QTest::qWait(20);
        ASSERT_EQ(boxes_.size(), 1u) << launcher;
        EXPECT_EQ(boxes_[0].text.substr(0, text.size()), text);
        // "No such file or directory" is 25 characters long.
        if (text.back() == ' ') EXPECT_EQ(boxes_[0].text.substr(boxes_[0].text.size() - 25), "No such file or directory");
        else EXPECT_EQ(boxes_[0].text, text);
        EXPECT_EQ(boxes_[0].style, MB_OK | MB_ICONSTOP);
    }
    boxes_.clear();
    view_->help_launcher = QStringLiteral("true");
    frame_->OnCommand(ID_HELP_FINDER);
    // The absence of a box cannot be waited for, so the launcher gets a fixed time to end.
    QTest::qWait(300);
    EXPECT_TRUE(boxes_.empty()) << "a launcher that succeeds shows nothing";
}

TEST_F(shell_test, LockKeyIndicatorsFollowTheKeysOrGoWhereThePlatformCannotTell) {
    // The hook is static and outlives this test, so it is put back at the end; the replacement
    // below also refers to local variables.
    auto saved = CMainFrame::lock_key_state;
    bool caps = false, num = true;
    // The return value tells whether the state could be found out, and the state itself goes into
    // on. Only caps and num follow the variables; another key reads as off.
    CMainFrame::lock_key_state = [&](lock_key k, bool& on) {
        on = k == lock_key::caps ? caps : k == lock_key::num ? num : false;
        return true;
    };
    start();
    auto pane = [&](std::uint32_t id) { return frame_->findChild<QLabel*>(QStringLiteral("indicator_%1").arg(id)); };
    EXPECT_TRUE(pane(59137)->isVisible());
    // A visible but disabled pane means the key is off, an enabled one that it is on.
    EXPECT_FALSE(pane(59137)->isEnabled());
    EXPECT_TRUE(pane(59138)->isEnabled());
    EXPECT_FALSE(pane(59139)->isEnabled());
    caps = true;
    // A simulated key press does not change the hook's answer, so caps is set beforehand. The key
    // only prompts the frame to ask again, and the short wait gives it time to do so.
    QTest::keyClick(view_, Qt::Key_CapsLock);
    QTest::qWait(50);
    EXPECT_TRUE(pane(59137)->isEnabled()) << "CAP lights after the key";
    // From here the hook reports that it cannot tell, and the panes must then be hidden and not
    // shown as off.
    CMainFrame::lock_key_state = [](lock_key, bool&) { return false; };
    frame_->UpdateKeyIndicators();
    for (std::uint32_t id : {59137u, 59138u, 59139u}) EXPECT_FALSE(pane(id)->isVisible()) << id;
    CMainFrame::lock_key_state = saved;
}

TEST(version_text, FormatsPartsWithTheirMinimumWidths) {
    struct vcase {
        std::uint16_t v[4];
        const char* text;
    };
    // The second and third parts are written together after the dot, so 5, 1, 5 gives "5.15" and
    // 3, 10, 2 gives "3.102". The fourth is padded to four digits, 12 becoming "0012", and left
    // out when it is 0.
    const vcase cases[] = {
        {{5, 1, 5, 0}, "5.15"}, {{2, 0, 3, 12}, "2.03.0012"}, {{3, 10, 2, 1}, "3.102.0001"}};
    for (const auto& c : cases) {
        file_version_info info;
        info.set(c.v[0], c.v[1], c.v[2], c.v[3]);
        EXPECT_EQ(info.format_version(), c.text);
    }
    file_version_info none;
    // An object that was never set or loaded counts as all zeros, and its string lookups give an
    // empty text.
    EXPECT_EQ(none.format_version(), "0.00");
    EXPECT_EQ(none.query_string("FileDescription"), "");
    file_version_info program;
    EXPECT_EQ(program.load(), 0);
    EXPECT_EQ(program.format_version(), "5.15");
    EXPECT_FALSE(program.query_string("LegalCopyright").empty());
}

}  // namespace
