// Photographs every window of the program in every language, as the reference
// a reviewer looks at: ui_screenshots FOLDER [SUFFIX]. Run it on a display
// with a window manager (tests/ui/screenshots.sh starts one of each at 800x600
// and 1280x1024); on a display each picture holds the window with its frame,
// without one (Qt's offscreen platform) the window's inside.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "tests/ui/window_tour.h"
#include "ui/ui_text.h"

namespace {

// Lets the window manager frame and place a window, then takes it.
QPixmap take(QWidget* w) {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(25);
    }
    QScreen* screen = w->screen();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && screen) {
        QRect r = w->frameGeometry().intersected(screen->geometry());
        return screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    }
    return w->grab();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_screenshots FOLDER [SUFFIX]\n");
        return 2;
    }
    QApplication qapp(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(folder);

    std::error_code ec;
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("pagewell-shots-" + std::to_string(::getpid()));
    for (const char* sub : {"home", "registry", "run"}) std::filesystem::create_directories(root / sub, ec);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, ec);
    setenv("PAGEWELL_HOME", (root / "home").c_str(), 1);
    setenv("PAGEWELL_REGISTRY", (root / "registry").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    qv_register_servers();
    qv_register_ui_servers();
    std::string error;
    if (!tour_store_tasks("/srv/pagewell", error)) {
        std::fprintf(stderr, "ui_screenshots: %s\n", error.c_str());
        return 1;
    }
    const std::string project = PAGEWELL_SOURCE_DIR "/monitor/demo/demo.qvp";
    int failed = 0;
    for (const char* locale : k_tour_languages) {
        QString language = ui_language_for(QString::fromLatin1(locale));
        if (language.isEmpty()) language = QStringLiteral("en");
        tour_windows(locale, project, [&](const QString& name, QWidget* w) {
            QString file = QStringLiteral("%1/%2-%3%4.png").arg(folder, name, language, suffix);
            if (!take(w).save(file)) {
                std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(file));
                ++failed;
            }
        });
    }
    reg_close_hives();
    std::filesystem::remove_all(root, ec);
    return failed ? 1 : 0;
}
