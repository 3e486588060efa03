#include "ui/mail_setup_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/path.h"
#include "res/res.h"
#include "server/program_path.h"
#include "server/task_store.h"
#include "ui/dlg_controls.h"
#include "ui/task_parms_dlg.h"
#include "ui/ui_text.h"

namespace {

QString text(int id, const char* fallback = nullptr) { return dialog_text(IDD_MAIL_SETUP, id, fallback); }

constexpr const char* k_hint =
    "Write each address as \"Display name\" <address> or as the bare address;\n"
    "separate several addresses with semicolons.";

}  // namespace

std::function<int(QWidget*, const QPoint&)> CMailSetupDlg::agent_menu = [](QWidget* owner, const QPoint& at) {
    QMenu menu(owner);
    int n = 0;
    const res_menu_item* items = res_mail_agent_menu(n);
    for (int i = 0; i < n; ++i) menu.addAction(ui_text(res_item_text_id(IDM_MAIL_AGENT, items[i].id), items[i].text))->setData(items[i].id);
    QAction* chosen = menu.exec(at);
    return chosen ? chosen->data().toInt() : 0;
};

CMailSetupDlg::CMailSetupDlg(QWidget* parent) : QDialog(parent) {
    settings.reset();
    setObjectName(QStringLiteral("idd_%1").arg(IDD_MAIL_SETUP));
    setWindowTitle(dialog_caption(IDD_MAIL_SETUP));
    setModal(true);

    agent_ = named(new QLineEdit, 1064);
    agent_->setReadOnly(true);
    agent_button_ = named(new QPushButton(text(1065)), 1065);
    profile_ = named(new QLineEdit, 1071);
    password_ = named(new QLineEdit, 1072);
    password_->setEchoMode(QLineEdit::Password);
    to_ = named(new QLineEdit, 1066);
    cc_ = named(new QLineEdit, 1068);
    bcc_ = named(new QLineEdit, 1069);
    subject_ = named(new QLineEdit, 1070);
    message_ = named(new QLineEdit, 1074);
    QPushButton* message_button = named(new QPushButton(text(1067)), 1067);
    attach_ = named(new QCheckBox(text(1073)), 1073);
    auto label = [](int id, QWidget* buddy) {
        auto* l = new QLabel(text(id));
        l->setBuddy(buddy);
        return l;
    };

    auto* agent_box = new QGroupBox(text(0, "Mail agent program:"));
    auto* agent = new QGridLayout(agent_box);
    agent->addWidget(agent_, 0, 0);
    agent->addWidget(agent_button_, 0, 1);
    agent->addWidget(label(1071, profile_), 1, 0, 1, 2);
    agent->addWidget(profile_, 2, 0, 1, 2);
    agent->addWidget(label(1072, password_), 3, 0, 1, 2);
    agent->addWidget(password_, 4, 0, 1, 2);

    auto* addr_box = new QGroupBox(text(0, "Addresses:"));
    auto* addr = new QGridLayout(addr_box);
    auto* hint = new QLabel(text(0, k_hint));
    hint->setTextFormat(Qt::PlainText);  // the angle brackets are the hint's own
    addr->addWidget(hint, 0, 0, 1, 2);
    addr->addWidget(label(1066, to_), 1, 0);
    addr->addWidget(to_, 1, 1);
    addr->addWidget(label(1068, cc_), 2, 0);
    addr->addWidget(cc_, 2, 1);
    addr->addWidget(label(1069, bcc_), 3, 0);
    addr->addWidget(bcc_, 3, 1);

    auto* msg_box = new QGroupBox(text(0, "Message:"));
    auto* msg = new QGridLayout(msg_box);
    msg->addWidget(label(1070, subject_), 0, 0, 1, 2);
    msg->addWidget(subject_, 1, 0, 1, 2);
    msg->addWidget(label(1074, message_), 2, 0, 1, 2);
    msg->addWidget(message_, 3, 0);
    msg->addWidget(message_button, 3, 1);
    msg->addWidget(attach_, 4, 0, 1, 2);

    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = named(buttons->addButton(text(1), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    named(buttons->addButton(text(2), QDialogButtonBox::RejectRole), 2);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(agent_button_, &QPushButton::clicked, this, [this] { OnAgentMenu(); });
    connect(message_button, &QPushButton::clicked, this, [this] { OnBrowseMessageFile(); });

    auto* top = new QVBoxLayout(this);
    top->addWidget(agent_box);
    top->addWidget(addr_box);
    top->addWidget(msg_box);
    top->addWidget(buttons);
}

QWidget* CMailSetupDlg::control(int id) const { return dialog_control(this, id); }

void CMailSetupDlg::OnInitDialog() {
    if (settings.Agent.empty()) settings.Agent = k_default_mail_agent;
    agent_->setText(QString::fromStdString(settings.Agent));
    profile_->setText(QString::fromStdString(settings.Profile));
    std::string plain;
    settings.get_password(plain);
    password_->setText(QString::fromStdString(plain));
    to_->setText(QString::fromStdString(settings.AddrTo));
    cc_->setText(QString::fromStdString(settings.AddrCC));
    bcc_->setText(QString::fromStdString(settings.AddrBCC));
    subject_->setText(QString::fromStdString(settings.Subject));
    message_->setText(QString::fromStdString(settings.MsgText));
    attach_->setChecked(settings.Flags & 1u);
    profile_->setFocus();
}

void CMailSetupDlg::OnOK() {
    settings.Agent = agent_->text().toStdString();
    settings.Profile = profile_->text().toStdString();
    settings.set_password(password_->text().toStdString());
    settings.AddrTo = to_->text().toStdString();
    settings.AddrCC = cc_->text().toStdString();
    settings.AddrBCC = bcc_->text().toStdString();
    settings.Subject = subject_->text().toStdString();
    settings.MsgText = message_->text().toStdString();
    settings.Flags = attach_->isChecked() ? 1u : 0u;
    QDialog::accept();
}

void CMailSetupDlg::OnAgentMenu() {
    QPoint centre = agent_button_->mapToGlobal(agent_button_->rect().center());
    int command = agent_menu ? agent_menu(this, centre) : 0;
    if (command == ID_AGENT_DEFAULT)
        agent_->setText(QString::fromLatin1(k_default_mail_agent));
    else if (command == ID_AGENT_BROWSE)
        BrowseAgent();
}

void CMailSetupDlg::BrowseAgent() { browse_into(agent_, 33115); }

void CMailSetupDlg::OnBrowseMessageFile() { browse_into(message_, 33122); }

void CMailSetupDlg::browse_into(QLineEdit* edit, std::uint32_t filter_id) {
    std::string current = edit->text().toStdString(), dir, name;
    path_split_name_ext(current.c_str(), &dir, &name, nullptr);
    if (dir.empty()) dir = program_folder();
    // The chooser joins folder and name itself.
    if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    if (!CTaskParmsDlg::choose_file) return;
    QString chosen = CTaskParmsDlg::choose_file(this, QString::fromStdString(dir), QString::fromStdString(name),
                                                qt_file_filter(ui_string(filter_id)));
    if (!chosen.isEmpty()) edit->setText(chosen);
}

bool run_mail_setup(QWidget* parent, qvdoc_mail_settings& block) {
    CMailSetupDlg dlg(parent);
    dlg.settings = block;
    dlg.OnInitDialog();
    if (dlg.exec() != QDialog::Accepted) return false;
    block = dlg.settings;
    return true;
}
