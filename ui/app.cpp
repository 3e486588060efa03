/*
 * Brings the program up and takes it down in a fixed order, and shows the About box and the
 * splash. Start-up is a chain of gates: the named lock, the lock on the store folder, OLE, then
 * document and frame; a gate that refuses ends it with false. What was taken by then is given back
 * in the destructor, which runs the shut-down first and lets the locks go last. The frame is built
 * on a plain pointer to the document, so the document is made before it and destroyed after it.
 */
#include "ui/app.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <clocale>
#include <cstdio>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "res/res.h"
#include "server/log.h"
#include "server/message_box.h"
#include "server/strings.h"
#include "server/task_objects.h"
#include "ui/dlg_controls.h"
#include "ui/doc.h"
#include "ui/globals.h"
#include "ui/task_image_list.h"
#include "ui/main_frame.h"
#include "ui/task_list_view.h"
#include "ui/ui_text.h"
#include "ui/version.h"

namespace {

// show_about_box sets this on each call before it loads the icon.
int g_about_icon = IDR_MAINFRAME;

// The first caller pays for the loading. A null image is kept as well, and show_splash then
// returns at once each time.
QImage& splash_bitmap() {
    // Loaded once, kept for the life of the process.
    static QImage* img = new QImage(res_load_bitmap(IDB_SPLASH));
    return *img;
}

}  // namespace

// The About box reads the version data from this global, so it is loaded before InitInstance can
// run. The test lets a later application object reuse what an earlier one loaded.
CPagewellApp::CPagewellApp() {
    if (!g_versionInfo) {
        g_versionInfo = new file_version_info;
        g_versionInfo->load();
    }
}

// ExitInstance runs first, because it closes the document and the registry hives while this
// process still holds the store lock; with the lock released earlier, another server could open
// the folder during that work. A caller may have run it already: doc_ is null by then, so the
// document is not closed twice.
CPagewellApp::~CPagewellApp() {
    ExitInstance();
    // ole_ is set only after OleInitialize succeeded, so a start that stopped at a lock makes no
    // unmatched call here.
    if (ole_) OleUninitialize();
    store_.release();
    instance_.release();
}

bool CPagewellApp::InitInstance() {
    // The user's formats everywhere, but numbers always with a decimal point
    // (QApplication has already set every category from the environment).
    std::setlocale(LC_ALL, "");
    // Must follow the LC_ALL call, which would set the user's separator again: under a German
    // locale printf would write 1.5 as 1,5.
    std::setlocale(LC_NUMERIC, "C");
    install_translations();

    // Only already_held stops the start here. With any other result it goes on to the lock on the
    // store folder.
    if (instance_.acquire(k_singleton_name) == instance_lock::already_held) {
        message_box_by_id(QApplication::activeWindow(), IDS_ALREADY_STARTED, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP);
        return false;
    }
    // own_store has shown its own message when it returns false.
    if (!own_store()) return false;

    if (!SUCCEEDED(OleInitialize(nullptr))) {
        message_box_by_id(QApplication::activeWindow(), 33451, 57344, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    ole_ = true;

    if (!g_taskImageList) {
        g_taskImageList = new task_image_list;
        if (g_taskImageList->create(res_load_bitmap(IDB_TASK_STATES), 16)) g_taskImageList->set_overlay_image(8, 1);
    }

    // Blocks for splash_ms while events are handled. It comes after both lock checks, so a refused
    // second server shows no splash. doc_ and frame_ are still null, which a handler running in
    // this time must allow for.
    show_splash(QApplication::activeWindow(), IDB_SPLASH, splash_ms);

    // Installed before the document is made; a null pointer leaves the default factory as it is.
    if (run_factory) qvdoc_set_default_run_factory(run_factory);
    doc_ = std::make_unique<CPagewellDoc>();
    frame_ = std::make_unique<CMainFrame>(doc_.get());
    // Anything but 0 is a failure. OLE and the locks stay taken on this path and the next, until
    // the destructor runs.
    if (frame_->OnCreate() != 0) {
        std::fputs("Failed to create empty document.\n", stderr);
        frame_.reset();
        doc_.reset();
        return false;
    }
    if (!doc_->OnNewDocument()) {
        frame_.reset();
        doc_.reset();
        return false;
    }
    frame_->setWindowTitle(doc_->title() + QStringLiteral(" - ") + ui_string(57344));
    frame_->resize(800, 500);
    // Shown before the view's first update so that it sees its real width;
    // nothing is painted before the rows are in.
    frame_->show();
    frame_->view()->OnInitialUpdate(doc_.get());
    frame_->UpdateCommandUI();
    // Draws at once, without waiting for the event loop.
    frame_->repaint();
    return true;
}

bool CPagewellApp::own_store() {
    // The named event is one per runtime folder, and none at all where that
    // folder cannot be written: the store's own folder tells servers apart.
    const std::string folder = reg_store_folder();
    // A folder that cannot be made leaves no store to share; the engine's
    // start says why the store cannot be read.
    if (!reg_make_store_folder()) return true;
    switch (store_.acquire_folder(folder)) {
        case instance_lock::acquired:
            return true;
        case instance_lock::already_held:
            break;
        // Locking itself failed, which does not show that another server is running. The start
        // goes on without the lock, and the reason goes to the log and to standard error.
        case instance_lock::unavailable:
            log_message(IDS_LOG_STORE_LOCK, folder.c_str(), store_.error().c_str());
            std::fprintf(stderr, (load_string(IDS_LOG_STORE_LOCK) + "\n").c_str(), folder.c_str(), store_.error().c_str());
            return true;
    }
    // Said in the daily log as well, where the operator of a service looks.
    if (long pid = instance_lock::holder(folder)) {
        // A non-zero pid goes into the message, so the operator can find the process; 0 leads to
        // the text that gives only the folder.
        log_message(IDS_STORE_IN_USE, folder.c_str(), pid);
        message_box_by_id(QApplication::activeWindow(), IDS_STORE_IN_USE, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP,
                          folder.c_str(), pid);
    } else {
        log_message(IDS_STORE_IN_USE_BY_ANOTHER, folder.c_str());
        message_box_by_id(QApplication::activeWindow(), IDS_STORE_IN_USE_BY_ANOTHER, IDS_ERROR_CAPTION,
                          MB_OK | MB_ICONSTOP, folder.c_str());
    }
    return false;
}

void CPagewellApp::ExitInstance() {
    // The document is closed while the frame still exists.
    if (doc_) doc_->OnCloseDocument();
    frame_.reset();
    doc_.reset();
    // The workers are gone: the store goes back into its one file.
    reg_close_hives();
}

void CPagewellApp::OnAppAbout() { show_about_box(QApplication::activeWindow(), IDR_MAINFRAME); }

void show_about_box(QWidget* owner, int icon_id, int template_id) {
    (void)template_id;  // one About box template exists
    g_about_icon = icon_id;
    QDialog dlg(owner);
    dlg.setObjectName(QStringLiteral("idd_5001"));
    dlg.setWindowTitle(dialog_caption(IDD_ABOUTBOX));
    const file_version_info* v = g_versionInfo;
    // Caps a label at 119 characters: a text of 130 loses its last 11.
    auto cut = [](QString s) { return s.left(119); };
    QLabel* icon = new QLabel;
    icon->setObjectName(QStringLiteral("idc_103"));
    icon->setPixmap(QPixmap::fromImage(res_load_icon(g_about_icon)));
    QLabel* desc = new QLabel(cut(QString::fromStdString(v ? v->query_string("FileDescription") : std::string())));
    desc->setObjectName(QStringLiteral("idc_100"));
    QLabel* ver = new QLabel(cut(ui_text("5001.version", k_about_version_label) + QLatin1Char(' ') +
                                 QString::fromStdString(format_program_version())));
    ver->setObjectName(QStringLiteral("idc_101"));
    QLabel* legal = new QLabel(cut(QString::fromStdString(v ? v->query_string("LegalCopyright") : std::string())));
    legal->setObjectName(QStringLiteral("idc_102"));
    QPushButton* ok = new QPushButton(ui_text("5001.ok", k_about_ok));
    ok->setObjectName(QStringLiteral("idc_1"));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    auto* texts = new QVBoxLayout;
    texts->addWidget(desc);
    texts->addWidget(ver);
    texts->addWidget(legal);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addLayout(texts);
    // Installed on dlg, this layout makes the labels and the button children of dlg, so they are
    // deleted with it when the function returns.
    auto* top = new QVBoxLayout(&dlg);
    top->addLayout(row);
    top->addWidget(ok, 0, Qt::AlignRight);
    ok->setFocus();
    dlg.exec();
}

void show_splash(QWidget* owner, int bitmap_id, int duration_ms) {
    // A duration of 0 skips the splash and its wait altogether.
    if (bitmap_id != IDB_SPLASH || duration_ms <= 0) return;
    const QImage& bmp = splash_bitmap();
    if (bmp.isNull()) return;
    QElapsedTimer since;
    // Started before the window is built, so the building counts towards the duration.
    since.start();
    QDialog win(owner, Qt::Dialog | Qt::WindowTitleHint);
    win.setObjectName(QStringLiteral("splash"));
    QLabel* picture = new QLabel(&win);
    picture->setObjectName(QStringLiteral("idc_100"));
    picture->setPixmap(QPixmap::fromImage(bmp));
    picture->setGeometry(0, 0, bmp.width(), bmp.height());
    win.setFixedSize(bmp.size());
    win.setWindowTitle((QStringLiteral("QUORVEL ver. ") + QString::fromStdString(format_program_version())).left(79));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect s = screen->geometry();
        win.move((s.width() - win.width()) / 2, (s.height() - win.height()) / 2);
    }
    win.show();
    // Each turn handles the waiting events, so that the picture gets painted, then sleeps 10 ms.
    // With 1200 the loop still runs at 1200 and ends at the first check that reads 1201 or more.
    // Leaving the function destroys the window.
    while (since.elapsed() <= duration_ms) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
}
