/*
 * Carries the task commands from the window to the task engine and brings the engine's changes
 * back to the rows of the list. A command takes the selected id from view, turns it into a held
 * task through FindTask and calls the engine with it. Rows go the other way as task_row_data
 * copies, taken under the engine's lock and written to view after it is released. OnNewDocument
 * starts the engine; OnCloseDocument and the destructor both stop it. Without a view the engine
 * still works and the row updates are left out.
 */
#include "ui/doc.h"

#include <QApplication>
#include <QEventLoop>
#include <QString>
#include <vector>

#include "res/res.h"
#include "server/log.h"
#include "server/message_box.h"
#include "server/strings.h"
#include "ui/globals.h"
#include "ui/main_frame.h"
#include "ui/task_list_view.h"
#include "ui/task_parms_dlg.h"
#include "ui/ui_text.h"

CPagewellDoc::CPagewellDoc(qvdoc_run_factory* factory) : engine_(factory) {
    run_dialog = [](CTaskParmsDlg& dlg) { return dlg.exec(); };
    g_pDoc = this;
}

CPagewellDoc::~CPagewellDoc() {
    engine_.stop();
    // A document built later has already put itself in g_pDoc; the comparison keeps this one from
    // clearing the newer pointer.
    if (g_pDoc == this) g_pDoc = nullptr;
}

bool CPagewellDoc::OnNewDocument() {
    title_ = ui_string(33455);
    // The workers stop while the window's own events keep flowing; user input waits.
    engine_.set_message_pump([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    engine_.start();
    engine_started_ = true;
    // Neither a store error nor a refused task ends the start: each gets its own message, and the
    // engine keeps running.
    if (!engine_.store_error().empty())
        message_box_by_id(QApplication::activeWindow(), IDS_LOG_STORE_READ, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP,
                          engine_.store_error().c_str());
    for (const refused_task& r : engine_.refused_tasks())
        message_box_by_id(QApplication::activeWindow(), IDS_LOG_TASK_REFUSED, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP,
                          r.key_name.c_str(), r.why.value.c_str(), r.why.character.c_str());
    return true;
}

void CPagewellDoc::OnCloseDocument() {
    engine_.stop();
    engine_started_ = false;
}

// No is the default button, so a stray Enter leaves the server running.
bool CPagewellDoc::CanCloseFrame() {
    return message_box_by_id(QApplication::activeWindow(), IDS_CONFIRM_STOP, IDS_CONFIRM_CAPTION,
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

void CPagewellDoc::OnTasksChanged() { RefreshChangedTasks(); }

void CPagewellDoc::RefreshChangedTasks() {
    if (!view) return;
    // The lock is held only for the copy of what the rows show: the workers
    // and the scheduler do not wait while the cells are written.
    std::vector<task_row_data> changed;
    {
        CriticalSectionLock lock(engine_.lock());
        // Only the tasks marked since the last refresh are looked at: a burst
        // of runs refreshes once per notice, and each costs what changed.
        for (const auto& task : engine_.take_changed()) {
            // InsertTaskRow clears the flag when it copies a row itself, so a task can be in the
            // changed list with nothing left to show.
            if (!(task->State & TS_CHANGED)) continue;
            task->State &= ~TS_CHANGED;
            changed.push_back(task_row_data::of(*task));
        }
    }
    for (const task_row_data& row : changed) view->UpdateRow(row);
}

void CPagewellDoc::InsertTaskRow(qvdoc_task* task) {
    if (!task) return;
    task_row_data row;
    {
        CriticalSectionLock lock(engine_.lock());
        // The new row already shows the present state; with the flag cleared, the next
        // RefreshChangedTasks does not write the same row again.
        task->State &= ~TS_CHANGED;
        row = task_row_data::of(*task);
    }
    if (view) view->InsertRow(row);
}

void CPagewellDoc::DeleteTaskRow(qvdoc_task* task) {
    if (view) view->DeleteTask(task);
}

rc_ptr<qvdoc_task> CPagewellDoc::FindTask(std::uint32_t id) { return engine_.find_task(id); }

QWidget* CPagewellDoc::main_window() const {
    std::lock_guard<std::mutex> guard(g_frame_guard);
    return g_pMainFrame;
}

void CPagewellDoc::EditTask(std::uint32_t id) {
    rc_ptr<qvdoc_task> task = FindTask(id);
    if (!task) return;
    CTaskParmsDlg dlg(main_window());
    // The dialog edits a copy, so anything but OK leaves the task as it was. The local reference
    // is held while the dialog runs, for update_task needs the task afterwards.
    dlg.settings = task->settings();
    dlg.OnInitDialog();
    if (run_dialog(dlg) == QDialog::Accepted) {
        engine_.update_task(task.get(), dlg.settings);
        RefreshChangedTasks();
    }
}

void CPagewellDoc::NewTask() {
    CTaskParmsDlg dlg(main_window());
    dlg.OnInitDialog();
    if (run_dialog(dlg) == QDialog::Accepted) {
        rc_ptr<qvdoc_task> task = engine_.add_task(dlg.settings);
        InsertTaskRow(task.get());
    }
}

void CPagewellDoc::RemoveTask(std::uint32_t id) {
    rc_ptr<qvdoc_task> task = FindTask(id);
    if (!task) return;
    engine_.delete_task(task.get());
    // The local reference outlives the engine's delete, so the pointer handed to the view still
    // belongs to a task.
    DeleteTaskRow(task.get());
}

// Gives null without a view, without a selection or when the id has no task any more. The caller's
// hold carries the reference, so the pointer is good as long as hold is. The id is read as 64 bits
// signed because a negative value means no selection, while a task id may use all 32 bits.
qvdoc_task* CPagewellDoc::selected_task(rc_ptr<qvdoc_task>& hold) {
    if (!view) return nullptr;
    std::int64_t id = view->GetSelectedTaskId();
    if (id < 0) return nullptr;
    hold = FindTask(static_cast<std::uint32_t>(id));
    return hold.get();
}

// True says that the command belongs to the document, even when no task was selected and nothing
// was done.
bool CPagewellDoc::OnCommand(int id) {
    rc_ptr<qvdoc_task> task;
    switch (id) {
    case ID_TASK_NEW:
        NewTask();
        return true;
    case ID_TASK_REMOVE:
        if (view && view->GetSelectedTaskId() >= 0) {
            // The id is taken before the question is asked, so a Yes removes the task that was
            // selected then, whatever is selected when the message closes.
            std::uint32_t sel = static_cast<std::uint32_t>(view->GetSelectedTaskId());
            if (message_box_by_id(view, IDS_CONFIRM_REMOVE, IDS_CONFIRM_CAPTION,
                                  MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES)
                RemoveTask(sel);
        }
        return true;
    case ID_TASK_SETTINGS:
        if (view && view->GetSelectedTaskId() >= 0) EditTask(static_cast<std::uint32_t>(view->GetSelectedTaskId()));
        return true;
    case ID_RUN_PAUSE:
    case ID_RUN_RESUME:
        if (selected_task(task)) {
            // Both commands share this call: the comparison gives true for pause and false for
            // resume.
            engine_.pause_task(task.get(), id == ID_RUN_PAUSE);
            task_row_data row;
            {
                CriticalSectionLock lock(engine_.lock());
                row = task_row_data::of(*task);
            }
            // selected_task answers null without a view, so view needs no test of its own here.
            view->UpdateRow(row);
        }
        return true;
    case ID_RUN_NOW:
    case ID_PRINT_NOW:
        if (selected_task(task)) engine_.run_now(task.get(), id == ID_PRINT_NOW);
        return true;
    default:
        return false;
    }
}

bool CPagewellDoc::OnUpdateCommand(int id, cmd_ui& ui) {
    rc_ptr<qvdoc_task> task;
    switch (id) {
    case ID_TASK_NEW:
        ui.enabled = true;
        return true;
    case ID_TASK_REMOVE:
    case ID_TASK_SETTINGS:
    case ID_RUN_NOW:
    case ID_PRINT_NOW:
        ui.enabled = view && view->GetSelectedTaskId() >= 0;
        return true;
    case ID_RUN_PAUSE:
    case ID_RUN_RESUME: {
        bool paused = false;
        bool found = selected_task(task) != nullptr;
        if (found) {
            CriticalSectionLock lock(engine_.lock());
            paused = (task->Flags & TF_PAUSED) != 0;
        }
        // With a paused task Pause gives !true, so it is disabled, and Resume gives true; with a
        // running one it is the reverse. Without a task both are disabled.
        ui.enabled = found && (id == ID_RUN_PAUSE ? !paused : paused);
        return true;
    }
    default:
        return false;
    }
}
