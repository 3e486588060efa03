// The main window: menu, tool bar, status bar and the task list; it turns the
// engine's notices into row refreshes.
#pragma once

#include <QMainWindow>
#include <functional>
#include <map>
#include <vector>

#include "server/task_manager.h"
#include "ui/commands.h"
#include "ui/key_state.h"

class CPagewellDoc;
class CTaskListView;
class QAction;
class QLabel;
class QMenu;
class QToolBar;

class CMainFrame : public QMainWindow, public qvdoc_change_receiver {
public:
    explicit CMainFrame(CPagewellDoc* doc);
    ~CMainFrame() override;

    // Builds the bars and the view; -1 when one cannot be made.
    int OnCreate();
    // Queues one state-change notice for the user-interface thread; any thread.
    void PostTaskStateChanged() noexcept;
    void post_task_state_changed() noexcept override { PostTaskStateChanged(); }
    void OnTaskStateChanged();

    // Applies the update handlers to the menus and the tool bar.
    void UpdateCommandUI();
    // Runs a command as a menu, button or key would.
    void OnCommand(int id);
    // Closes without the question (signals, log-off).
    void CloseWithoutAsking();

    // CAP, NUM and SCRL light with their keys; they are hidden where the
    // platform cannot tell the keys' state.
    void UpdateKeyIndicators();
    // Reads a lock key's state (tests replace it).
    static std::function<bool(lock_key, bool&)> lock_key_state;

    CTaskListView* view() const { return view_; }
    QAction* action(int id) const;
    QToolBar* tool_bar() const { return tool_bar_; }
    // True once a close went through: the engine has stopped, only destruction is left.
    bool closed() const { return closed_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update_command(int id, cmd_ui& ui);

    CPagewellDoc* doc_;
    CTaskListView* view_ = nullptr;
    QToolBar* tool_bar_ = nullptr;
    std::map<int, QAction*> actions_;
    std::vector<QLabel*> indicators_;
    bool indicator_update_pending_ = false;
    std::vector<QMetaObject::Connection> idle_connections_;
    bool ask_ = true;
    bool closing_ = false;
    bool closed_ = false;
};
