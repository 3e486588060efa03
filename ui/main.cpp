// The program: the application object's start-up, the event loop, shut-down.
#include <QApplication>

#include "ui/app.h"
#include "ui/close_signals.h"
#include "ui/main_frame.h"
#include "ui/message_sink.h"
#include "monitor/api/qv_servers.h"
#include "server/run_factory.h"

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pagewell"));
    install_qt_message_box_sink();

    CPagewellApp app;
    // Each run gets the template processor and a runtime source over its project.
    static pagewell_run_factory factory;
    install_pagewell_run_factory();
    qv_register_ui_servers();
    app.run_factory = &factory;
    if (!app.InitInstance()) return 0;

    CMainFrame* frame = app.frame();
    install_close_signals([frame] { frame->CloseWithoutAsking(); });
    int rc = QApplication::exec();
    app.ExitInstance();
    return rc;
}
