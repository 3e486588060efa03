// The program: the application object's start-up, the event loop, shut-down.
#include <QApplication>

#include "ui/app.h"
#include "ui/close_signals.h"
#include "ui/main_frame.h"
#include "ui/message_sink.h"

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pagewell"));
    install_qt_message_box_sink();

    CPagewellApp app;
    // The run factory (template processor and runtime source) is installed here:
    // app.run_factory = <the program's factory>;
    if (!app.InitInstance()) return 0;

    CMainFrame* frame = app.frame();
    install_close_signals([frame] { frame->CloseWithoutAsking(); });
    int rc = QApplication::exec();
    app.ExitInstance();
    return rc;
}
