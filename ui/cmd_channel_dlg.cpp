/*
 * Lets the operator pick a project file, then a node and channel in it, and a value to go with
 * them. The choices collect in settings, while the text fields are read-only views of it,
 * refreshed after each choice. Both buttons work through one COM project reader, made when first
 * needed. The value is read from its spin box only on OK, after the project path has passed the
 * character check.
 */
#include "ui/cmd_channel_dlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/path.h"
#include "monitor/api/qv_interfaces.h"
#include "res/res.h"
#include "server/message_box.h"
#include "ui/dlg_controls.h"
#include "ui/ui_text.h"

namespace {

QString text(int id) { return dialog_text(IDD_CMD_CHANNEL, id); }

// The field shows only the file name; settings.Project keeps the full path.
QString file_name_part(const std::string& path) {
    return QString::fromStdString(path_file_name(path.c_str()));
}

// Takes a BSTR that came back: its text, and frees it.
bool take_text(HRESULT hr, BSTR s, std::string& out) {
    // Only S_OK with a string counts; S_FALSE is taken as no text, although SUCCEEDED would accept
    // it. Otherwise out keeps its old content, so a caller that wants it empty must clear it
    // first. SysFreeString accepts null, so the call below needs no test.
    bool got = hr == S_OK && s;
    if (got) out = bstr_to_narrow(s);
    SysFreeString(s);
    return got;
}

}  // namespace

CCmdChannelDlg::CCmdChannelDlg(QWidget* parent) : QDialog(parent) {
    settings.reset();
    init_settings_dialog(this, IDD_CMD_CHANNEL);
    auto* top = new QVBoxLayout(this);
    // Adding the grid to the dialog's layout makes the fields its children. set_ok_default and
    // set_tab_order look for them there, so both have to come later.
    top->addLayout(createChannelGrid());
    top->addWidget(make_ok_cancel(this, IDD_CMD_CHANNEL, [this] { OnOK(); }));
    set_ok_default(this);
    // Tab in the order of the resource: each button beside the field it fills.
    set_tab_order(this, {IDC_PROJECT, IDC_BROWSE_PROJECT, IDC_NODE, IDC_CHOOSE_CHANNEL, IDC_CHANNEL, IDC_VALUE_SPIN,
                         IDOK, IDCANCEL});
}

QGridLayout* CCmdChannelDlg::createChannelGrid() {
    project_edit_ = named(new QLineEdit, IDC_PROJECT);
    node_edit_ = named(new QLineEdit, IDC_NODE);
    channel_edit_ = named(new QLineEdit, IDC_CHANNEL);
    // Text gets in only through the two buttons, which keeps the fields in step with settings.
    for (QLineEdit* e : {project_edit_, node_edit_, channel_edit_}) e->setReadOnly(true);
    QPushButton* browse = named(new QPushButton(text(IDC_BROWSE_PROJECT)), IDC_BROWSE_PROJECT);
    QPushButton* select = named(new QPushButton(text(IDC_CHOOSE_CHANNEL)), IDC_CHOOSE_CHANNEL);
    value_ = named(new QSpinBox, IDC_VALUE_SPIN);
    // setValue clamps to this range: a stored 40000 would show as 32767, and OK would then store
    // 32767.
    value_->setRange(0, 32767);
    value_->setAlignment(Qt::AlignRight);
    value_->setGroupSeparatorShown(false);
    // The spin box and the edit inside it carry separate ids: IDC_VALUE_SPIN for the whole,
    // IDC_VALUE for the edit. The label text below is looked up under IDC_VALUE, but its buddy is
    // the spin box.
    if (QLineEdit* edit = value_->findChild<QLineEdit*>()) named(edit, IDC_VALUE);

    auto* grid = new QGridLayout;
    int row = 0;
    for (auto [id, field] : {std::pair<int, QWidget*>{IDC_PROJECT, project_edit_}, {IDC_NODE, node_edit_},
                             {IDC_CHANNEL, channel_edit_}, {IDC_VALUE, value_}}) {
        grid->addWidget(buddy_label(text(id), field), row, 0);
        grid->addWidget(field, row++, 1);
    }
    // Rows 0 and 1 are the project and the node in the list above; reordering that list means
    // moving the buttons too.
    grid->addWidget(browse, 0, 2);
    grid->addWidget(select, 1, 2);
    connect(browse, &QPushButton::clicked, this, [this] { OnBrowseProject(); });
    connect(select, &QPushButton::clicked, this, [this] { OnSelectChannel(); });
    return grid;
}

CCmdChannelDlg::~CCmdChannelDlg() {
    // Gives back the one reference that reader() obtained.
    if (project_) project_->Release();
}

QWidget* CCmdChannelDlg::control(int id) const { return dialog_control(this, id); }

// The reference stays with the dialog, so callers must not release it. After a failed creation the
// pointer is null again: the button does nothing, and the next click tries anew.
IqvProject* CCmdChannelDlg::reader() {
    if (!project_ &&
        FAILED(CoCreateInstance(CLSID_QvProject, nullptr, CLSCTX_INPROC_SERVER, IID_IqvProject,
                                reinterpret_cast<void**>(&project_))))
        project_ = nullptr;
    return project_;
}

// Copies settings into the fields, so settings must be filled before this runs.
void CCmdChannelDlg::OnInitDialog() {
    project_edit_->setText(file_name_part(settings.Project));
    node_edit_->setText(QString::fromStdString(settings.NodeName));
    channel_edit_->setText(QString::fromStdString(settings.ChannelName));
    value_->setValue(settings.Value);
    if (QWidget* ok = control(IDOK)) ok->setFocus();
}

void CCmdChannelDlg::OnOK() {
    // Checks the full path from settings, not the field, which holds only the file name. On a
    // refusal the dialog stays open and Value is unchanged.
    if (!text_fits(this, project_edit_, settings.Project, qvdoc_text_kind::path)) return;
    settings.Value = value_->value() & 0xFFFF;
    // Names the base class on purpose: this class's accept() calls OnOK, so a plain accept() would
    // recurse without end.
    QDialog::accept();
}

void CCmdChannelDlg::OnBrowseProject() {
    IqvProject* p = reader();
    if (!p) return;
    BSTR current = bstr_from_narrow(settings.Project);
    BSTR chosen = nullptr;
    HRESULT hr = p->BrowseProject(current, &chosen);
    SysFreeString(current);
    std::string path;
    // Without a chosen path, the earlier project stays.
    if (!take_text(hr, chosen, path)) return;
    settings.Project = path;
    project_edit_->setText(file_name_part(settings.Project));
}

void CCmdChannelDlg::OnSelectChannel() {
    IqvProject* p = reader();
    if (!p) return;
    BSTR path = bstr_from_narrow(settings.Project);
    // Loaded afresh on each click, so the choice is made from the project now in settings. Any
    // result but S_OK, S_FALSE included, ends with the message and leaves settings alone.
    HRESULT loaded = p->Load(path);
    SysFreeString(path);
    if (loaded != S_OK) {
        message_box_by_id(this, 33013, 33000, MB_OK | MB_ICONSTOP);
        return;
    }
    IChannelSelectDialog* select = nullptr;
    if (FAILED(CoCreateInstance(CLSID_QvChannelSelect, nullptr, CLSCTX_INPROC_SERVER, IID_IChannelSelectDialog,
                                reinterpret_cast<void**>(&select))) ||
        !select)
        return;
    select->SetProject(p);
    select->SetNodeID(settings.NodeID);
    select->SetObjectID(settings.ObjectID);
    select->SetChannelID(settings.ChannelID);
    select->SetAttrID(settings.AttrID);
    // Starts as false, so a Show that fails without writing it counts as a cancel.
    VARIANT_BOOL accepted = VARIANT_FALSE;
    select->Show(&accepted);
    if (accepted != VARIANT_TRUE) {
        select->Release();
        return;
    }
    // The ids are read back only after acceptance; a cancel leaves the old choice whole.
    select->GetNodeID(&settings.NodeID);
    select->GetObjectID(&settings.ObjectID);
    select->GetChannelID(&settings.ChannelID);
    select->GetAttrID(&settings.AttrID);
    select->Release();

    // GetNode hands out a plain IUnknown, so the node interface is queried from it. Each of the
    // two pointers holds its own reference and is released separately.
    IqvProjectNode* node = nullptr;
    IUnknown* unknown = nullptr;
    if (SUCCEEDED(p->GetNode(settings.NodeID, &unknown)) && unknown) {
        unknown->QueryInterface(IID_IqvProjectNode, reinterpret_cast<void**>(&node));
        unknown->Release();
    }
    // Cleared first, because take_text leaves its target alone on failure and the old name would
    // then stand beside the new ids. ChannelName and ChannelType are reset below for the same
    // reason, also when there is no node.
    settings.NodeName.clear();
    BSTR name = nullptr;
    HRESULT hr = p->GetNodeName(settings.NodeID, &name);
    take_text(hr, name, settings.NodeName);
    settings.ChannelName.clear();
    settings.ChannelType = 0;
    if (node) {
        WORD object = static_cast<WORD>(settings.ObjectID), channel = static_cast<WORD>(settings.ChannelID);
        BSTR channel_name = nullptr;
        hr = node->GetChannelName(object, channel, &channel_name);
        take_text(hr, channel_name, settings.ChannelName);
        BYTE type = 0;
        if (SUCCEEDED(node->GetChannelType(object, channel, &type))) settings.ChannelType = type;
        node->Release();
    }
    node_edit_->setText(QString::fromStdString(settings.NodeName));
    channel_edit_->setText(QString::fromStdString(settings.ChannelName));
}

bool run_cmd_channel_setup(QWidget* parent, qvdoc_cmd_settings& block) { return run_settings_dialog<CCmdChannelDlg>(parent, block); }
