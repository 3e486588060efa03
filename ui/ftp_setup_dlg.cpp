/*
 * Lets the operator edit one block of FTP settings in a modal dialog. The constructor builds the
 * controls, OnInitDialog fills them from settings, and OnOK checks them and writes them back.
 * settings must therefore be set before OnInitDialog, which is the order run_settings_dialog
 * keeps. OnOK writes nothing until all its checks have passed, so a refused value leaves settings
 * unchanged.
 */
#include "ui/ftp_setup_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "res/res.h"
#include "server/message_box.h"
#include "server/strings.h"
#include "ui/dlg_controls.h"
#include "ui/task_parms_dlg.h"
#include "ui/ui_text.h"

namespace {

constexpr std::uint32_t k_default_port = 21;

QString text(int id) { return dialog_text(IDD_FTP_SETUP, id); }

// The system's time format, with seconds and without a time zone.
QString system_time_format() {
    // The letter t stands for the time zone: "HH:mm:ss t" loses it, and trimmed() then takes the
    // blank left at the end.
    QString f = QLocale().timeFormat(QLocale::LongFormat);
    f.remove(QLatin1Char('t'));
    f = f.trimmed();
    return f.isEmpty() ? QStringLiteral("H:mm:ss") : f;
}

}  // namespace

CFtpSetupDlg::CFtpSetupDlg(QWidget* parent) : QDialog(parent) {
    settings.reset();
    init_settings_dialog(this, IDD_FTP_SETUP);
    auto* top = new QVBoxLayout(this);
    top->addLayout(createServerForm());
    top->addWidget(make_ok_cancel(this, IDD_FTP_SETUP, [this] { OnOK(); }));
    set_ok_default(this);
}

QFormLayout* CFtpSetupDlg::createServerForm() {
    host_ = named(new QLineEdit, IDC_FTP_HOST);
    port_ = named(new QLineEdit, IDC_FTP_PORT);
    // Digits only, as the system's number edit; the range is OK's to check.
    port_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_));
    login_ = named(new QLineEdit, IDC_FTP_LOGIN);
    password_ = named(new QLineEdit, IDC_FTP_PASSWORD);
    password_->setEchoMode(QLineEdit::Password);
    dialup_ = named(new QCheckBox(text(IDC_FTP_DIALUP)), IDC_FTP_DIALUP);
    repeat_ = named(new time_picker, IDC_FTP_REPEAT);
    repeat_->setDisplayFormat(system_time_format());
    repeat_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    repeat_->setAlignment(Qt::AlignRight);
    subdir_ = named(new QLineEdit, IDC_FTP_SUBDIR);

    auto* form = new QFormLayout;
    auto row = [&](int id, QWidget* field) { form->addRow(buddy_label(text(id), field), field); };
    row(IDC_FTP_HOST, host_);
    row(IDC_FTP_PORT, port_);
    row(IDC_FTP_LOGIN, login_);
    row(IDC_FTP_PASSWORD, password_);
    // The check box carries its own text, so the label column stays empty in this row.
    form->addRow(QString(), dialup_);
    row(IDC_FTP_REPEAT, repeat_);
    row(IDC_FTP_SUBDIR, subdir_);
    return form;
}

QWidget* CFtpSetupDlg::control(int id) const { return dialog_control(this, id); }

void CFtpSetupDlg::OnInitDialog() {
    host_->setText(QString::fromStdString(settings.Host));
    // Port 0 means that none was set and is shown as 21. Only the dialog's copy changes, so Cancel
    // keeps the 0 in the caller's block.
    if (settings.Port == 0) settings.Port = k_default_port;
    port_->setText(QString::number(settings.Port));
    login_->setText(QString::fromStdString(settings.Login));
    std::string plain;
    settings.get_password(plain);
    password_->setText(QString::fromStdString(plain));
    subdir_->setText(QString::fromStdString(settings.Subdir));
    // Bit 0 of Flags is this check box; OnOK sets Flags anew from it as 1 or 0.
    dialup_->setChecked(settings.Flags & 1u);
    set_time_picker_seconds(repeat_, settings.Repeat);
    host_->setFocus();
}

void CFtpSetupDlg::OnOK() {
    if (!field_fits(this, host_, qvdoc_text_kind::name)) return;
    // The leading digits, as the system reads a number; nothing gives the standard port.
    const std::string typed = read_text(port_);
    std::size_t digits = 0;
    while (digits < typed.size() && typed[digits] >= '0' && typed[digits] <= '9') ++digits;
    unsigned long port = 0;
    bool fits = true;
    // The loop stops at the first value above 65535. "70000" runs through 7, 70, 700 and 7000 and
    // fails at its fifth digit. As a value that goes on is at most 65535, the next is at most
    // 655359, so even a long row of digits cannot overflow port.
    for (std::size_t i = 0; i < digits && fits; ++i) {
        port = port * 10 + unsigned(typed[i] - '0');
        fits = port <= 65535u;
    }
    if (!fits) {
        // Only a port the network can use leaves the dialog, and the operator is told why.
        message_box_by_id(this, IDS_FTP_PORT_RANGE, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP);
        port_->setFocus();
        port_->selectAll();
        return;
    }
    if (!field_fits(this, login_, qvdoc_text_kind::name) || !field_fits(this, subdir_, qvdoc_text_kind::path)) return;
    settings.Host = read_text(host_);
    // An empty field and a typed 0 both arrive here as 0 and are stored as 21.
    settings.Port = port == 0 ? k_default_port : static_cast<std::uint32_t>(port);
    settings.Login = read_text(login_);
    settings.set_password(read_text(password_));
    settings.Subdir = read_text(subdir_);
    settings.Flags = dialup_->isChecked() ? 1u : 0u;
    settings.Repeat = get_time_picker_seconds(repeat_);
    // The base class is named on purpose: this class's own accept() calls OnOK, so a plain
    // accept() would call itself without end.
    QDialog::accept();
}

bool run_ftp_setup(QWidget* parent, qvdoc_ftp_settings& block) { return run_settings_dialog<CFtpSetupDlg>(parent, block); }
