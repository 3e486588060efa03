// The document: owns the task engine and carries the task commands.
#pragma once

#include <cstdint>
#include <functional>

#include <QString>

#include "core/rc.h"
#include "server/task_manager.h"
#include "ui/commands.h"

class CTaskListView;
class CTaskParmsDlg;
class QWidget;

class CPagewellDoc {
public:
    explicit CPagewellDoc(qvdoc_run_factory* factory = nullptr);
    ~CPagewellDoc();
    CPagewellDoc(const CPagewellDoc&) = delete;
    CPagewellDoc& operator=(const CPagewellDoc&) = delete;

    qvdoc_task_manager& engine() { return engine_; }
    const QString& title() const { return title_; }

    // Sets the title and starts the engine; true whatever the engine reports.
    bool OnNewDocument();
    // Stops the engine (its workers end while the event loop keeps running).
    void OnCloseDocument();
    // Asks "Stop server, are you sure ?"; true only for Yes.
    bool CanCloseFrame();

    void OnTasksChanged();
    void RefreshChangedTasks();
    void InsertTaskRow(qvdoc_task* task);
    void DeleteTaskRow(qvdoc_task* task);
    rc_ptr<qvdoc_task> FindTask(std::uint32_t id);
    void EditTask(std::uint32_t id);
    void NewTask();
    void RemoveTask(std::uint32_t id);

    // The task commands and their update handlers; false for a command that is not the document's.
    bool OnCommand(int id);
    bool OnUpdateCommand(int id, cmd_ui& ui);

    // Runs a task dialog modally and answers its result (tests replace it).
    std::function<int(CTaskParmsDlg&)> run_dialog;

    CTaskListView* view = nullptr;

private:
    qvdoc_task* selected_task(rc_ptr<qvdoc_task>& hold);
    QWidget* main_window() const;

    qvdoc_task_manager engine_;
    bool engine_started_ = false;
    QString title_;
};
