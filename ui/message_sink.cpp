#include "ui/message_sink.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>

#include "server/message_box.h"

namespace {

// Platforms that show nothing to anyone: a box there could never be answered.
bool no_display() {
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

int show_box(const message_box_request& r) {
    if (no_display()) {
        // The text goes where someone may read it; the box answers as if its
        // default button were pressed.
        std::fprintf(stderr, "%s: %s\n", r.caption.c_str(), r.text.c_str());
        return message_box_default_button(r.style);
    }
    // Owners are the shell's own widgets (or none).
    QMessageBox box(static_cast<QWidget*>(r.owner));
    box.setWindowTitle(QString::fromStdString(r.caption));
    box.setText(QString::fromStdString(r.text));
    switch (r.style & 0xF0u) {
    case MB_ICONSTOP: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    struct choice {
        QMessageBox::StandardButton button;
        int result;
    };
    std::vector<choice> buttons;
    switch (r.style & 0xFu) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
        buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons set;
    for (const auto& b : buttons) set |= b.button;
    box.setStandardButtons(set);
    std::size_t def = (r.style >> 8) & 0xFu;
    if (def < buttons.size()) box.setDefaultButton(buttons[def].button);
    int pressed = box.exec();
    for (const auto& b : buttons)
        if (b.button == pressed) return b.result;
    // Closed by Escape or the close box: the answer that changes nothing.
    switch (r.style & 0xFu) {
    case MB_OK: return IDOK;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDCANCEL;
    }
}

}  // namespace

void install_qt_message_box_sink() { set_message_box_sink(show_box); }
