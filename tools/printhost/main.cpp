// printhost: prints one local HTML page to the default CUPS destination.
//
//   printhost [--load-timeout MS] [--work DIR] [--] PAGE
//
// The page is loaded with its images from its folder in Qt WebEngine on Qt's
// offscreen platform, rendered to PDF in the work folder (without --work, a
// private one made under TMPDIR and removed at the end) and handed to the
// default destination. The answers for the caller are lines on standard output:
//   PRINTHOST complete             the page has loaded (or the load time-out passed)
//   PRINTHOST printed DEST JOB     the job was accepted by CUPS
//   PRINTHOST failed REASON        nothing was printed
// Every other line (ours begin with "printhost: ", Chromium's are free-form) is
// log. Exit code 0 after "printed", 1 after "failed", 2 for a bad command line.
#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QFileInfo>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/setting/setting.h"

namespace {

void answer(const char* kind, const std::string& text = std::string()) {
    if (text.empty())
        std::printf("PRINTHOST %s\n", kind);
    else
        std::printf("PRINTHOST %s %s\n", kind, text.c_str());
    std::fflush(stdout);
}

void log_line(const std::string& text) {
    std::fprintf(stderr, "printhost: %s\n", text.c_str());
    std::fflush(stderr);
}

// A work folder made here (no --work given), removed when we leave.
std::string g_own_work;

// Leaves at once: Chromium's teardown has nothing left to do for us, and its
// renderers end with our pipe to them.
[[noreturn]] void leave(int code) {
    std::fflush(nullptr);
    if (!g_own_work.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_own_work, ec);
    }
    std::_Exit(code);
}

[[noreturn]] void fail(const std::string& reason) {
    answer("failed", reason);
    leave(1);
}

// One line of text: control characters would break the line protocol.
std::string one_line(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return s;
}

// The destination's default paper with its printable margins (10 mm at least);
// A4 when the destination does not say.
QPageLayout page_layout_for(cups_dest_t* dest) {
    QPageLayout layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10),
                       QPageLayout::Millimeter);
    cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
    if (!info) return layout;
    cups_size_t size{};
    if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) && size.width > 0 && size.length > 0) {
        auto mm = [](int hundredths) { return hundredths / 100.0; };
        auto margin = [&](int hundredths) { return std::max(10.0, mm(hundredths)); };
        QPageSize paper(QSizeF(mm(size.width), mm(size.length)), QPageSize::Millimeter);
        layout = QPageLayout(paper, QPageLayout::Portrait,
                             QMarginsF(margin(size.left), margin(size.top), margin(size.right), margin(size.bottom)),
                             QPageLayout::Millimeter);
    }
    cupsFreeDestInfo(info);
    return layout;
}

}  // namespace

int main(int argc, char** argv) {
    int load_timeout_ms = 10000;
    std::string work;
    std::string page_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--load-timeout" && i + 1 < argc) {
            std::string why;
            if (!setting_from_text(number_setting<int>{"--load-timeout", 0, 3600000, "milliseconds"}, argv[++i],
                                   setting_junk::refuse, load_timeout_ms, &why)) {
                std::fprintf(stderr, "printhost: %s\n", why.c_str());
                return 2;
            }
        } else if (a == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else if (a == "--" && i + 2 == argc && page_path.empty()) {
            page_path = argv[++i];  // a page whose name begins with "-"
        } else if (!a.empty() && a[0] != '-' && page_path.empty()) {
            page_path = a;
        } else {
            std::fprintf(stderr, "usage: printhost [--load-timeout MS] [--work DIR] [--] PAGE\n");
            return 2;
        }
    }
    if (page_path.empty()) {
        std::fprintf(stderr, "usage: printhost [--load-timeout MS] [--work DIR] [--] PAGE\n");
        return 2;
    }
    if (work.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string((tmp && *tmp) ? tmp : "/tmp") + "/printhost-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "printhost: cannot make a work folder in %s\n", tmp && *tmp ? tmp : "/tmp");
            return 2;
        }
        work = g_own_work = tmpl;
    }

    // Without a destination there is nothing to render for: say so before
    // Chromium starts.
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (!dest) {
        std::string why = one_line(cupsLastErrorString());
        fail(why.empty() || why == "successful-ok" ? "no default printer" : "no default printer: " + why);
    }
    log_line(std::string("destination ") + dest->name);
    QPageLayout layout = page_layout_for(dest);

    // Chromium refuses to run as root with its sandbox; anyone else keeps it.
    if (::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        log_line("running as root: Chromium's sandbox is off");
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        std::string runtime = work + "/runtime";
        if (::mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST) qputenv("XDG_RUNTIME_DIR", runtime.c_str());
    }

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication app(argc, argv);

    QFileInfo page_file(QString::fromLocal8Bit(page_path.c_str()));
    if (!page_file.isFile() || !page_file.isReadable()) fail("cannot read " + page_path);
    const QString pdf_path = QString::fromLocal8Bit(work.c_str()) + "/page.pdf";

    // An off-the-record profile: nothing of the page is kept on disk.
    QWebEngineProfile profile;
    QWebEnginePage page(&profile);

    bool printing = false;
    auto print_now = [&] {
        if (printing) return;
        printing = true;
        answer("complete");
        page.printToPdf(pdf_path, layout);
    };
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) {
        if (printing) return;
        if (!ok) fail("cannot load " + page_path);
        print_now();
    });
    // A page still loading after the time-out is printed as far as it came.
    QTimer::singleShot(load_timeout_ms, [&] {
        if (printing) return;
        log_line("the page did not finish loading in time; printing what is there");
        page.triggerAction(QWebEnginePage::Stop);
        print_now();
    });
    QObject::connect(&page, &QWebEnginePage::pdfPrintingFinished, [&](const QString&, bool ok) {
        if (!ok) fail("cannot render the page to PDF");
        QString title = page.title();
        if (title.isEmpty() || title == page.url().toString()) title = page_file.fileName();
        QByteArray pdf = pdf_path.toLocal8Bit();
        int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, dest->name, pdf.constData(), title.toUtf8().constData(),
                                 dest->num_options, dest->options);
        if (job <= 0) fail(std::string("CUPS refused the job: ") + one_line(cupsLastErrorString()));
        answer("printed", std::string(dest->name) + " " + std::to_string(job));
        leave(0);  // the job is with CUPS and the PDF is closed
    });

    page.load(QUrl::fromLocalFile(page_file.absoluteFilePath()));
    app.exec();
    leave(1);
}
