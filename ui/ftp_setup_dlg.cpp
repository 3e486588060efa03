#include "ui/ftp_setup_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "res/res.h"
#include "ui/dlg_controls.h"
#include "ui/task_parms_dlg.h"
#include "ui/ui_text.h"

namespace {

constexpr std::uint32_t k_default_port = 21;

QString text(int id) { return dialog_text(IDD_FTP_SETUP, id); }

// The system's time format, with seconds and without a time zone.
QString system_time_format() {
    QString f = QLocale().timeFormat(QLocale::LongFormat);
    f.remove(QLatin1Char('t'));
    f = f.trimmed();
    return f.isEmpty() ? QStringLiteral("H:mm:ss") : f;
}

}  // namespace

CFtpSetupDlg::CFtpSetupDlg(QWidget* parent) : QDialog(parent) {
    settings.reset();
    setObjectName(QStringLiteral("idd_%1").arg(IDD_FTP_SETUP));
    setWindowTitle(dialog_caption(IDD_FTP_SETUP));
    setModal(true);

    host_ = named(new QLineEdit, 1056);
    port_ = named(new QLineEdit, 1057);
    // A port is a number from 0 to 65535; 0 or nothing means the standard port.
    port_->setValidator(new QIntValidator(0, 65535, port_));
    port_->setMaxLength(5);
    login_ = named(new QLineEdit, 1058);
    password_ = named(new QLineEdit, 1059);
    password_->setEchoMode(QLineEdit::Password);
    dialup_ = named(new QCheckBox(text(1062)), 1062);
    repeat_ = named(new QTimeEdit, 1063);
    repeat_->setDisplayFormat(system_time_format());
    repeat_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    repeat_->setAlignment(Qt::AlignRight);
    subdir_ = named(new QLineEdit, 1061);

    auto* form = new QFormLayout;
    auto row = [&](int id, QWidget* field) {
        auto* label = new QLabel(text(id));
        label->setBuddy(field);
        form->addRow(label, field);
    };
    row(1056, host_);
    row(1057, port_);
    row(1058, login_);
    row(1059, password_);
    form->addRow(QString(), dialup_);
    row(1063, repeat_);
    row(1061, subdir_);

    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = named(buttons->addButton(text(1), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    named(buttons->addButton(text(2), QDialogButtonBox::RejectRole), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addWidget(buttons);
}

QWidget* CFtpSetupDlg::control(int id) const { return dialog_control(this, id); }

void CFtpSetupDlg::OnInitDialog() {
    host_->setText(QString::fromStdString(settings.Host));
    if (settings.Port == 0) settings.Port = k_default_port;
    port_->setText(QString::number(settings.Port));
    login_->setText(QString::fromStdString(settings.Login));
    std::string plain;
    settings.get_password(plain);
    password_->setText(QString::fromStdString(plain));
    subdir_->setText(QString::fromStdString(settings.Subdir));
    dialup_->setChecked(settings.Flags & 1u);
    set_time_picker_seconds(repeat_, settings.Repeat);
    host_->setFocus();
}

void CFtpSetupDlg::OnOK() {
    bool number = false;
    unsigned port = port_->text().trimmed().toUInt(&number);
    if (!port_->text().trimmed().isEmpty() && (!number || port > 65535u)) {
        // Only a port the network can use leaves the dialog.
        port_->setFocus();
        port_->selectAll();
        return;
    }
    settings.Host = host_->text().toStdString();
    settings.Port = port == 0 ? k_default_port : port;
    settings.Login = login_->text().toStdString();
    settings.set_password(password_->text().toStdString());
    settings.Subdir = subdir_->text().toStdString();
    settings.Flags = dialup_->isChecked() ? 1u : 0u;
    settings.Repeat = get_time_picker_seconds(repeat_);
    QDialog::accept();
}

bool run_ftp_setup(QWidget* parent, qvdoc_ftp_settings& block) {
    CFtpSetupDlg dlg(parent);
    dlg.settings = block;
    dlg.OnInitDialog();
    if (dlg.exec() != QDialog::Accepted) return false;
    block = dlg.settings;
    return true;
}
