/*
 * Lets the operator edit one block of mail settings in a modal dialog made of three boxes: agent,
 * addresses and message. The constructor builds the boxes, OnInitDialog fills them from settings,
 * and OnOK checks the fields and writes them back. The agent menu and the two file choosers change
 * only the text of a field, so their choice reaches settings through OnOK alone. settings must be
 * in place before OnInitDialog runs, as run_settings_dialog sees to.
 */
#include "ui/mail_setup_dlg.h"

#include <QCheckBox>
#include <QCoreApplication>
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
#include "server/task_store.h"
#include "ui/dlg_controls.h"
#include "ui/task_parms_dlg.h"
#include "ui/ui_text.h"

namespace {

QString text(int id, const char* fallback = nullptr) { return dialog_text(IDD_MAIL_SETUP, id, fallback); }

// The filter of the agent's choice on this system.
constexpr std::uint32_t k_program_filter = 33461;

constexpr const char* k_hint =
    "Write each address as \"Display name\" <address> or as the bare address;\n"
    "separate several addresses with semicolons.";

}  // namespace

std::function<int(QWidget*, const QPoint&)> CMailSetupDlg::agent_menu = [](QWidget* owner, const QPoint& at) {
    QMenu menu(owner);
    int n = 0;
    const res_menu_item* items = res_mail_agent_menu(n);
    // Each action carries its command id as data, so the answer does not depend on its translated
    // text or its place in the menu.
    for (int i = 0; i < n; ++i) menu.addAction(ui_text(res_item_text_id(IDM_MAIL_AGENT, items[i].id), items[i].text))->setData(items[i].id);
    QAction* chosen = menu.exec(at);
    // exec gives null when the menu closes without a choice; that becomes 0, which OnAgentMenu
    // takes as nothing to do.
    return chosen ? chosen->data().toInt() : 0;
};

CMailSetupDlg::CMailSetupDlg(QWidget* parent) : QDialog(parent) {
    settings.reset();
    init_settings_dialog(this, IDD_MAIL_SETUP);
    auto* top = new QVBoxLayout(this);
    top->addWidget(createAgentBox());
    top->addWidget(createAddressBox());
    top->addWidget(createMessageBox());
    top->addWidget(make_ok_cancel(this, IDD_MAIL_SETUP, [this] { OnOK(); }));
    set_ok_default(this);
}

QGroupBox* CMailSetupDlg::createAgentBox() {
    agent_ = named(new QLineEdit, IDC_MAIL_AGENT);
    // Nothing can be typed here: the agent changes only through the menu, to the default one or to
    // a chosen file.
    agent_->setReadOnly(true);
    agent_button_ = named(new QPushButton(text(IDC_AGENT_MENU)), IDC_AGENT_MENU);
    profile_ = named(new QLineEdit, IDC_PROFILE);
    password_ = named(new QLineEdit, IDC_MAIL_PASSWORD);
    password_->setEchoMode(QLineEdit::Password);

    // A group box has no resource id here, so id 0 makes the lookup go by the English text.
    auto* box = new QGroupBox(text(0, "Mail agent program:"));
    auto* grid = new QGridLayout(box);
    grid->addWidget(agent_, 0, 0);
    grid->addWidget(agent_button_, 0, 1);
    grid->addWidget(buddy_label(text(IDC_PROFILE), profile_), 1, 0, 1, 2);
    grid->addWidget(profile_, 2, 0, 1, 2);
    grid->addWidget(buddy_label(text(IDC_MAIL_PASSWORD), password_), 3, 0, 1, 2);
    grid->addWidget(password_, 4, 0, 1, 2);
    connect(agent_button_, &QPushButton::clicked, this, [this] { OnAgentMenu(); });
    return box;
}

QGroupBox* CMailSetupDlg::createAddressBox() {
    to_ = named(new QLineEdit, IDC_ADDR_TO);
    cc_ = named(new QLineEdit, IDC_ADDR_CC);
    bcc_ = named(new QLineEdit, IDC_ADDR_BCC);

    auto* box = new QGroupBox(text(0, "Addresses:"));
    auto* grid = new QGridLayout(box);
    auto* hint = new QLabel(text(0, k_hint));
    hint->setTextFormat(Qt::PlainText);  // the angle brackets are the hint's own
    grid->addWidget(hint, 0, 0, 1, 2);
    int row = 1;
    // The hint takes row 0, so To, CC and BCC land in rows 1, 2 and 3. row grows only when the
    // edit is added, after its label, which keeps both on one line. The first entry must spell out
    // std::pair: the braced ones after it take their type from it.
    for (auto [id, edit] : {std::pair{IDC_ADDR_TO, to_}, {IDC_ADDR_CC, cc_}, {IDC_ADDR_BCC, bcc_}}) {
        grid->addWidget(buddy_label(text(id), edit), row, 0);
        grid->addWidget(edit, row++, 1);
    }
    return box;
}

QGroupBox* CMailSetupDlg::createMessageBox() {
    subject_ = named(new QLineEdit, IDC_SUBJECT);
    message_ = named(new QLineEdit, IDC_MSG_TEXT);
    // No member keeps this button; control() can still find it by the name it gets here.
    QPushButton* message_button = named(new QPushButton(text(IDC_BROWSE_MSG_TEXT)), IDC_BROWSE_MSG_TEXT);
    attach_ = named(new QCheckBox(text(IDC_ATTACH_IMAGES)), IDC_ATTACH_IMAGES);

    auto* box = new QGroupBox(text(0, "Message:"));
    auto* grid = new QGridLayout(box);
    grid->addWidget(buddy_label(text(IDC_SUBJECT), subject_), 0, 0, 1, 2);
    grid->addWidget(subject_, 1, 0, 1, 2);
    grid->addWidget(buddy_label(text(IDC_MSG_TEXT), message_), 2, 0, 1, 2);
    grid->addWidget(message_, 3, 0);
    grid->addWidget(message_button, 3, 1);
    grid->addWidget(attach_, 4, 0, 1, 2);
    connect(message_button, &QPushButton::clicked, this, [this] { OnBrowseMessageFile(); });
    return box;
}

QWidget* CMailSetupDlg::control(int id) const { return dialog_control(this, id); }

void CMailSetupDlg::OnInitDialog() {
    // An empty agent means the default one; it is put into the copy, so OK stores it by name even
    // if the operator touches nothing.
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
    // The agent field above takes no typing, so the focus starts on the first field that does.
    profile_->setFocus();
}

void CMailSetupDlg::OnOK() {
    using K = qvdoc_text_kind;
    // All these fields are checked before the first one is stored, so a refusal at the last leaves
    // settings as it was. They go from top to bottom, and the first that does not fit ends OnOK
    // with the dialog open. The agent and the message are checked as paths, since both name files.
    for (auto [field, kind] : {std::pair{agent_, K::path}, {profile_, K::name}, {to_, K::name}, {cc_, K::name},
                               {bcc_, K::name}, {subject_, K::subject}, {message_, K::path}})
        if (!field_fits(this, field, kind)) return;
    // read_text is called with its default buffer of 1024, so each text is stored with at most
    // 1023 characters.
    settings.Agent = read_text(agent_);
    settings.Profile = read_text(profile_);
    settings.set_password(read_text(password_));
    settings.AddrTo = read_text(to_);
    settings.AddrCC = read_text(cc_);
    settings.AddrBCC = read_text(bcc_);
    settings.Subject = read_text(subject_);
    settings.MsgText = read_text(message_);
    settings.Flags = attach_->isChecked() ? 1u : 0u;
    // Calls the base class directly, because accept() of this class leads back into OnOK.
    QDialog::accept();
}

void CMailSetupDlg::OnAgentMenu() {
    // The menu opens at a point of the screen, so the button's centre is mapped from its own
    // coordinates first.
    QPoint centre = agent_button_->mapToGlobal(agent_button_->rect().center());
    // An empty agent_menu counts as no choice, and the field keeps its text.
    int command = agent_menu ? agent_menu(this, centre) : 0;
    if (command == ID_AGENT_DEFAULT)
        agent_->setText(QString::fromLatin1(k_default_mail_agent));
    else if (command == ID_AGENT_BROWSE)
        BrowseAgent();
}

// Programs here are files with the execute right, whatever their names; the
// system's filter of string 33115 names Windows programs.
void CMailSetupDlg::BrowseAgent() { browse_into(agent_, k_program_filter, true); }

// The message is an ordinary file, so the chooser is told not to look for programs.
void CMailSetupDlg::OnBrowseMessageFile() { browse_into(message_, 33122, false); }

// Opens the file chooser where the field's present text points and puts the chosen file into the
// field. The text is split into folder and name, and a folder loses one closing separator:
// "/opt/tools/" becomes "/opt/tools". The root "/" is a single character and stays, or no folder
// would be left.
void CMailSetupDlg::browse_into(QLineEdit* edit, std::uint32_t filter_id, bool programs) {
    std::string current = read_text(edit), dir, name;
    path_split_name_ext(current.c_str(), &dir, &name, nullptr);
    // A bare name is the program's: the agent is found beside it.
    if (dir.empty()) dir = QCoreApplication::applicationDirPath().toStdString();
    // The chooser joins folder and name itself.
    if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    // choose_file is a replaceable function shared with the task dialog; when it is empty, calling
    // it would throw, so the field is left alone.
    if (!CTaskParmsDlg::choose_file) return;
    QString chosen = CTaskParmsDlg::choose_file(this, QString::fromStdString(dir), QString::fromStdString(name),
                                                qt_file_filter(ui_string(filter_id)), programs);
    // An empty answer means that no file was chosen, and the old text stays.
    if (!chosen.isEmpty()) edit->setText(chosen);
}

bool run_mail_setup(QWidget* parent, qvdoc_mail_settings& block) { return run_settings_dialog<CMailSetupDlg>(parent, block); }
