/*
 * Builds the main window from resource tables around one map of actions keyed by command id, so a
 * menu entry, a button and a key with the same id share one QAction. A triggered action is offered
 * to the document first and reaches the frame's own switch only when the document declines;
 * command states take the same route before the event loop waits. Engine notices are queued to the
 * window's thread under a guard shared with the constructor and destructor. A close stops the
 * document with the window hidden, while closing_ holds off commands and nested closes.
 */
#include "ui/main_frame.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include "res/res.h"
#include "ui/app.h"
#include "ui/doc.h"
#include "ui/globals.h"
#include "ui/task_list_view.h"
#include "ui/ui_text.h"

CMainFrame::CMainFrame(CPagewellDoc* doc) : doc_(doc) {
    {
        // The frame is published before it becomes the change receiver: PostTaskStateChanged drops
        // a notice while g_pMainFrame is not this frame.
        std::lock_guard<std::mutex> guard(g_frame_guard);
        g_pMainFrame = this;
    }
    if (doc_) doc_->engine().set_change_receiver(this);
}

CMainFrame::~CMainFrame() {
    if (qApp) qApp->removeEventFilter(this);
    // The connected lambda reads actions_, which is destroyed before the QObject base would cut
    // the connection by itself.
    for (auto& c : idle_connections_) QObject::disconnect(c);
    {
        // Taking the guard waits for a PostTaskStateChanged that is already posting; a later one
        // sees the null pointer and returns. A pointer to another frame is left as it is.
        std::lock_guard<std::mutex> guard(g_frame_guard);
        if (g_pMainFrame == this) g_pMainFrame = nullptr;
    }
    // Once this returns no worker reaches the frame any more.
    if (doc_) doc_->engine().set_change_receiver(nullptr);
}

int CMainFrame::OnCreate() {
    setWindowIcon(QIcon(QPixmap::fromImage(res_load_icon(IDR_MAINFRAME))));

    QImage buttons = res_load_bitmap(IDR_MAINFRAME);
    if (buttons.isNull()) return -1;
    // The first caller for an id fixes the action's text and tips; later callers get the same
    // action and their text is ignored. The menus run first, so their wording wins, and the empty
    // text passed for a key counts only when the id is in no menu or tool bar.
    auto make_action = [&](int id, const QString& text) {
        auto it = actions_.find(id);
        if (it != actions_.end()) return it->second;
        QAction* a = new QAction(text, this);
        a->setObjectName(QStringLiteral("id_%1").arg(id));
        a->setStatusTip(ui_prompt(id));
        QString tip = ui_tooltip(id);
        if (!tip.isEmpty()) a->setToolTip(tip);
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        actions_[id] = a;
        return a;
    };

    int n = 0;
    const res_popup* menus = res_main_menu(n);
    for (int m = 0; m < n; ++m) {
        QMenu* menu = menuBar()->addMenu(ui_text(res_popup_text_id(IDR_MAINFRAME, m), menus[m].text));
        for (int i = 0; i < menus[m].count; ++i) {
            const res_menu_item& item = menus[m].items[i];
            // Id 0 marks a separator, here and in the tool bar table.
            if (!item.id)
                menu->addSeparator();
            else
                menu->addAction(make_action(item.id, ui_text(res_item_text_id(IDR_MAINFRAME, item.id), item.text)));
        }
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandUI(); });
    }
    // The menu loop must have made both actions by now: operator[] would insert a null pointer for
    // an id that no menu has.
    actions_[ID_VIEW_TOOLBAR]->setCheckable(true);
    actions_[ID_VIEW_STATUS_BAR]->setCheckable(true);

    tool_bar_ = new QToolBar(this);
    tool_bar_->setObjectName(QStringLiteral("tool_bar"));
    tool_bar_->setIconSize(QSize(16, 15));
    tool_bar_->setMovable(true);
    tool_bar_->setAllowedAreas(Qt::AllToolBarAreas);
    addToolBar(Qt::TopToolBarArea, tool_bar_);
    const int* bar = res_toolbar(n);
    // Counts buttons only, since separators have no picture in the strip: a bar of button,
    // separator, button takes the images at x = 0 and x = 16.
    int image = 0;
    for (int i = 0; i < n; ++i) {
        if (!bar[i]) {
            tool_bar_->addSeparator();
            continue;
        }
        QAction* a = make_action(bar[i], ui_tooltip(bar[i]));
        a->setIcon(QIcon(QPixmap::fromImage(buttons.copy(image++ * 16, 0, 16, 15))));
        tool_bar_->addAction(a);
    }

    const res_accelerator* keys = res_accelerators(n);
    for (int i = 0; i < n; ++i) {
        QAction* a = make_action(keys[i].id, QString());
        // Keys are appended to those already set, so several table entries can serve one command.
        QList<QKeySequence> seq = a->shortcuts();
        seq.append(QKeySequence(keys[i].key));
        // One virtual key stands for both Return keys; the keypad's comes with
        // or without its modifier, depending on the platform's key map.
        if (keys[i].key == Qt::Key_Return) {
            seq.append(QKeySequence(Qt::KeypadModifier | Qt::Key_Enter));
            seq.append(QKeySequence(Qt::Key_Enter));
        }
        a->setShortcuts(seq);
        // Adding the action to the window makes its key work even when no menu or button shows it.
        addAction(a);
    }

    QStatusBar* bar_widget = statusBar();
    // UpdateKeyIndicators pairs panes with keys by index, so this order must stay the same as its
    // caps, num, scroll.
    for (std::uint32_t id : {59137u, 59138u, 59139u}) {
        QLabel* pane = new QLabel(ui_string(id), bar_widget);
        pane->setObjectName(QStringLiteral("indicator_%1").arg(id));
        pane->setEnabled(false);
        bar_widget->addPermanentWidget(pane);
        indicators_.push_back(pane);
    }
    // The lights can change with any key, in any of our windows, and while
    // another program has the keyboard.
    qApp->installEventFilter(this);
    UpdateKeyIndicators();
    // The message pane: "Ready" whenever no prompt covers it.
    QLabel* message = new QLabel(ui_string(57345), bar_widget);
    message->setObjectName(QStringLiteral("message_pane"));
    bar_widget->insertWidget(0, message, 1);

    view_ = new CTaskListView(this);
    if (!view_->Create()) return -1;
    setCentralWidget(view_);

    // Command states follow the idle point of the event loop; no timer is involved.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        idle_connections_.push_back(
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { UpdateCommandUI(); }));
    return 0;
}

// Shared by all frames because it is static. An empty function is allowed and hides the
// indicators.
std::function<bool(lock_key, bool&)> CMainFrame::lock_key_state = read_lock_key;

void CMainFrame::UpdateKeyIndicators() {
    const lock_key keys[3] = {lock_key::caps, lock_key::num, lock_key::scroll};
    for (std::size_t i = 0; i < indicators_.size() && i < 3; ++i) {
        bool on = false;
        bool known = lock_key_state && lock_key_state(keys[i], on);
        // A platform that cannot tell gets no indicator rather than a wrong one.
        indicators_[i]->setVisible(known);
        indicators_[i]->setEnabled(known && on);
    }
}

// Installed on the application object, so it sees the events of all its windows on this thread. It
// only watches: the result is the base class's, and no key is swallowed.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ApplicationActivate:
        // One key press can pass here several times, once for each object it is offered to; the
        // flag folds these into a single update.
        if (!indicator_update_pending_) {
            // Once per burst of events, after the key has changed the light.
            indicator_update_pending_ = true;
            QTimer::singleShot(0, this, [this] {
                indicator_update_pending_ = false;
                UpdateKeyIndicators();
            });
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

QAction* CMainFrame::action(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::PostTaskStateChanged() noexcept {
    std::lock_guard<std::mutex> guard(g_frame_guard);
    // The guard stays held across the post, so the destructor cannot get past its own guarded
    // block between this test and the call.
    if (g_pMainFrame != this) return;
    // Queued even when called on the window's own thread, so the caller never runs the refresh
    // inside its own call. Qt discards the queued call if the frame is destroyed first.
    QMetaObject::invokeMethod(this, [this] { OnTaskStateChanged(); }, Qt::QueuedConnection);
}

void CMainFrame::OnTaskStateChanged() {
    // The global is read on delivery, not when the notice was queued, so a notice that arrives
    // with no document does nothing.
    if (g_pDoc) g_pDoc->OnTasksChanged();
}

void CMainFrame::update_command(int id, cmd_ui& ui) {
    // When the document claims the command, its answer stands untouched; the defaults below are
    // for the rest.
    if (doc_ && doc_->OnUpdateCommand(id, ui)) return;
    ui.enabled = true;
    if (id == ID_VIEW_TOOLBAR) {
        ui.checkable = true;
        ui.checked = tool_bar_ && tool_bar_->isVisible();
    } else if (id == ID_VIEW_STATUS_BAR) {
        ui.checkable = true;
        ui.checked = statusBar()->isVisible();
    }
}

// Runs before each wait of the event loop as well as when a menu opens, so the update handlers
// need to stay cheap.
void CMainFrame::UpdateCommandUI() {
    if (closing_) return;
    for (auto& [id, a] : actions_) {
        cmd_ui ui;
        update_command(id, ui);
        if (a->isEnabled() != ui.enabled) a->setEnabled(ui.enabled);
        // setChecked emits toggled but not triggered, so correcting a check mark here does not run
        // the command again.
        if (ui.checkable && a->isChecked() != ui.checked) a->setChecked(ui.checked);
    }
}

void CMainFrame::OnCommand(int id) {
    // Stopping the document may let events through; a command that arrives then is dropped.
    if (closing_) return;
    if (doc_ && doc_->OnCommand(id)) return;
    switch (id) {
    case ID_APP_ABOUT:
        show_about_box(QApplication::activeWindow(), IDR_MAINFRAME);
        break;
    case ID_APP_EXIT:
        close();
        break;
    case ID_HELP_FINDER:
        if (view_) view_->OnHelpFinder();
        break;
    case ID_VIEW_TOOLBAR:
        // The check mark is not set here: the next UpdateCommandUI reads it back from the bar's
        // visibility.
        if (tool_bar_) tool_bar_->setVisible(!tool_bar_->isVisible());
        break;
    case ID_VIEW_STATUS_BAR:
        statusBar()->setVisible(!statusBar()->isVisible());
        break;
    default:
        break;
    }
}

void CMainFrame::CloseWithoutAsking() {
    // Stays false from here on, so a close that comes later does not ask either.
    ask_ = false;
    // Open dialogs and questions end as if cancelled; their loops unwind after this close.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dlg = qobject_cast<QDialog*>(w); dlg && dlg->isVisible()) dlg->reject();
    close();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // A second close while OnCloseDocument runs finds closing_ set and is ignored, leaving the
    // outer call to accept. After that closed_ is set, and a further close is accepted without
    // stopping the document twice.
    if (closing_ || closed_) {
        // Already stopping (a second signal, a nested close while the workers end).
        if (closing_) event->ignore(); else event->accept();
        return;
    }
    if (ask_ && doc_ && !doc_->CanCloseFrame()) {
        event->ignore();
        return;
    }
    // Set before the window is hidden and the document stopped, since both can lead back into this
    // class. A refusal above leaves the flags alone, so the user can try again.
    closing_ = true;
    hide();
    if (doc_) doc_->OnCloseDocument();
    closing_ = false;
    closed_ = true;
    event->accept();
}
