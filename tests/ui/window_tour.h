// Every window of the program once, in one language, as an operator opens
// them: the main window over two tasks, the task dialog, its three settings
// dialogs, the runtime's channel picker, the About box and a question box.
// The layout test checks each; the screenshot tool photographs each.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <string>

#include "monitor/api/qv_interfaces.h"
#include "monitor/api/qv_servers.h"
#include "monitor/project.h"
#include "monitor/ui/channel_select.h"
#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"
#include "res/res.h"
#include "server/message_box.h"
#include "server/strings.h"
#include "ui/app.h"
#include "ui/cmd_channel_dlg.h"
#include "ui/doc.h"
#include "ui/ftp_setup_dlg.h"
#include "ui/mail_setup_dlg.h"
#include "ui/main_frame.h"
#include "ui/ui_text.h"
#include "ui/task_list_view.h"
#include "ui/task_parms_dlg.h"

// The languages of the program, as the environment names them.
inline const char* const k_tour_languages[] = {"C", "it_IT.UTF-8", "ru_RU.UTF-8", "zh_CN.UTF-8"};

// The demo's two tasks, with times in every column.
inline bool tour_store_tasks(const std::string& demo_folder, std::string& error) {
    std::string text =
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList]\n\n";
    const char* tasks[] = {
        "[HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList\\1]\n"
        "\"Flags\"=dword:00000003\n\"Period\"=dword:0000003c\n\"Start\"=dword:00000000\n"
        "\"LastRun\"=dword:6944a3a8\n\"LastPrint\"=dword:6944a3a8\n"
        "\"SrcPath\"=\"@/templates/plant.htm\"\n\"DstPath\"=\"@/out/plant.htm\"\n\n",
        "[HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList\\2]\n"
        "\"Flags\"=dword:00000129\n\"Period\"=dword:00000000\n\"Start\"=dword:00005460\n"
        "\"SrcPath\"=\"@/templates/plant.htm\"\n\"DstPath\"=\"@/out/daily.htm\"\n\n",
    };
    for (std::string t : tasks) {
        for (std::size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, demo_folder);
        text += t;
    }
    return reg_import_text(text, error);
}

// Shows the modal dialog that `open` starts, hands it to `visit` once it is
// on the screen, then cancels it.
inline void tour_modal(const QString& name, const std::function<void()>& open,
                       const std::function<void(const QString&, QWidget*)>& visit) {
    QObject guard;  // no visit once the dialog has come and gone
    QTimer::singleShot(200, &guard, [name, visit] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) return;
        visit(name, w);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    open();
}

// Runs the tour in the language of `locale` ("C" for English). The registry and
// PAGEWELL_HOME must be set; `project` is a project file for the channel dialogs.
inline bool tour_windows(const char* locale, const std::string& project,
                         const std::function<void(const QString& name, QWidget* window)>& visit) {
    setenv("LANG", locale, 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    CPagewellApp app;
    app.splash_ms = 0;
    if (!app.InitInstance()) return false;
    CMainFrame* frame = app.frame();
    // The engine plans the first run at its first tick.
    QTreeWidget* view = frame->view();
    for (int i = 0; i < 150 && view->topLevelItem(0) && view->topLevelItem(0)->text(5).isEmpty(); ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
    QApplication::processEvents();
    visit(QStringLiteral("main"), frame);

    {
        // Stack dialogs over the frame go before it does.
        CTaskParmsDlg task(frame);
        if (rc_ptr<qvdoc_task> t = app.doc()->FindTask(1)) {
            task.settings.Flags = t->Flags;
            task.settings.Period = t->Period;
            task.settings.SrcPath = t->SrcPath;
            task.settings.DstPath = t->DstPath;
        }
        task.settings.Flags |= TF_PRINT | TF_MAIL;
        task.settings.WdMask = 0x1f;
        task.OnInitDialog();
        task.show();
        QApplication::processEvents();
        visit(QStringLiteral("task"), &task);

        CFtpSetupDlg ftp(&task);
        ftp.settings.Host = "ftp.example.com";
        ftp.settings.Login = "reports";
        ftp.settings.Subdir = "plant";
        ftp.settings.Repeat = 90;
        ftp.OnInitDialog();
        ftp.show();
        QApplication::processEvents();
        visit(QStringLiteral("ftp"), &ftp);
        ftp.hide();

        CMailSetupDlg mail(&task);
        mail.settings.AddrTo = "\"Shift lead\" <lead@example.com>";
        mail.settings.Profile = "plant";
        mail.OnInitDialog();
        mail.show();
        QApplication::processEvents();
        visit(QStringLiteral("mail"), &mail);
        mail.hide();

        CCmdChannelDlg channel(&task);
        channel.settings.Project = project;
        channel.settings.NodeName = "Plant";
        channel.settings.ChannelName = "Start report";
        channel.settings.Value = 1;
        channel.OnInitDialog();
        channel.show();
        QApplication::processEvents();
        visit(QStringLiteral("channel"), &channel);
        channel.hide();

        IqvProject* reader = nullptr;
        if (CoCreateInstance(CLSID_QvProject, nullptr, CLSCTX_INPROC_SERVER, IID_IqvProject,
                             reinterpret_cast<void**>(&reader)) == S_OK) {
            BSTR path = bstr_from_narrow(project);
            if (reader->Load(path) == S_OK) {
                if (auto model = qv_loaded_model(reader)) {
                    CChannelSelectDialog picker(*model, &task);
                    picker.show();
                    QApplication::processEvents();
                    visit(QStringLiteral("picker"), &picker);
                }
            }
            SysFreeString(path);
            reader->Release();
        }
        task.hide();

        tour_modal(QStringLiteral("about"), [] { show_about_box(QApplication::activeWindow(), IDR_MAINFRAME); }, visit);
        // The question before a removal, as the program's boxes show it, with the
        // toolkit's own Yes and No.
        {
            QMessageBox question(QMessageBox::Question, ui_string(33002), ui_string(33010),
                                 QMessageBox::Yes | QMessageBox::No, frame);
            question.setDefaultButton(QMessageBox::No);
            question.show();
            QApplication::processEvents();
            visit(QStringLiteral("question"), &question);
        }
    }
    frame->CloseWithoutAsking();
    app.ExitInstance();
    return true;
}
