/*
 * Edits one task's settings in a dialog. The constructor builds the controls, OnInitDialog copies
 * the public settings member into them, and OnOK copies them back, so settings has to be filled
 * before OnInitDialog and holds the result once the dialog is accepted. In between, UpdateControls
 * recomputes which controls are enabled from the check boxes, the radio buttons and the template
 * field. The three setup dialogs take a shorter path: each edits a copy of its block and writes it
 * to settings on its own OK, even if this dialog is cancelled later. File choice and setup dialogs
 * are reached through replaceable static functions.
 */
#include "ui/task_parms_dlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "res/res.h"
#include "core/path.h"
#include "server/message_box.h"
#include "server/task_manager.h"
#include "ui/cmd_channel_dlg.h"
#include "ui/dlg_controls.h"
#include "ui/ftp_setup_dlg.h"
#include "ui/mail_setup_dlg.h"
#include "ui/doc.h"
#include "ui/globals.h"
#include "ui/ui_text.h"

// Where browse starts when the path field is empty. Being global, it outlives the dialog, so the
// next task's dialog starts in the same folder.
QString g_lastBrowseFolder;

namespace {

// The folders and the files that may be run. The file dialog's own filter
// for the execute right hides what its model has not looked at yet.
class program_files : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // The row is one of the source model, so the path comes from there and the execute right is
    // read from the file itself. Folders pass whatever they contain, as the operator has to be
    // able to walk through them. QFileInfo follows links, so a link to a program counts as a
    // program.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        // With another kind of source model there is no path to check, so its rows are all shown.
        if (!files) return true;
        QFileInfo info(files->filePath(files->index(row, 0, parent)));
        return info.isDir() || info.isExecutable();
    }
};

}  // namespace

// The default chooser. It is a static member that can be exchanged, and an empty result means that
// nothing was chosen.
std::function<QString(QWidget*, const QString&, const QString&, const QString&, bool)> CTaskParmsDlg::choose_file =
    [](QWidget* parent, const QString& dir, const QString& name, const QString& filter, bool programs) {
        QString start = dir;
        // Folder "/r" and name "day.rpt" start at "/r/day.rpt". Without a folder the name stands
        // alone, since a leading slash would make it a path from the root.
        if (!name.isEmpty()) start = dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
        QFileDialog dlg(parent, QString(), start, filter);
        dlg.setFileMode(QFileDialog::ExistingFile);
        dlg.setOptions(QFileDialog::ReadOnly | QFileDialog::DontResolveSymlinks);
        if (programs) {
            // Only the toolkit's own dialog can list files by their execute right.
            dlg.setOption(QFileDialog::DontUseNativeDialog);
            // Has to follow the option above, because a native dialog takes no proxy model. The
            // dialog is the proxy's parent and deletes it.
            dlg.setProxyModel(new program_files(&dlg));
        }
        if (!name.isEmpty()) dlg.selectFile(name);
        // Cancelling and an empty selection give the same empty string, which the browse handlers
        // take as "change nothing".
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
        return dlg.selectedFiles().first();
    };
// These three may be set to an empty function: the handlers test them before the call, and the
// button then does nothing.
std::function<bool(QWidget*, qvdoc_ftp_settings&)> CTaskParmsDlg::ftp_setup = run_ftp_setup;
std::function<bool(QWidget*, qvdoc_mail_settings&)> CTaskParmsDlg::mail_setup = run_mail_setup;
std::function<bool(QWidget*, qvdoc_cmd_settings&)> CTaskParmsDlg::channel_setup = run_cmd_channel_setup;

namespace {

// Id 0 is passed for the two file labels and the two group boxes, which have no id of their own
// here, so those calls give their English text as well.
QString control_text(int id, const char* fallback = nullptr) { return dialog_text(IDD_TASK_PARAMETERS, id, fallback); }

QTimeEdit* make_picker(int id) {
    QTimeEdit* t = named(new time_picker, id);
    // Seconds are shown because the settings count in seconds; without them OnOK would store parts
    // of the value that the operator cannot see.
    t->setDisplayFormat(QStringLiteral("H:mm:ss"));
    t->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    return t;
}

// The list is four rows high and fills downwards before it wraps, so 7 weekdays take two columns
// and 31 month days take eight. The column width is a starting value that OnInitDialog may widen.
QListWidget* make_day_list(int id, int column_width) {
    QListWidget* l = named(new QListWidget, id);
    // A click toggles one day and leaves the others selected, with no modifier key needed.
    l->setSelectionMode(QAbstractItemView::MultiSelection);
    l->setFlow(QListView::TopToBottom);
    l->setWrapping(true);
    l->setResizeMode(QListView::Adjust);
    l->setGridSize(QSize(column_width, l->fontMetrics().height() + 2));
    l->setFixedHeight(4 * (l->fontMetrics().height() + 2) + 6);
    return l;
}

}  // namespace

// One name per line of the string. A newline at the end would give an eighth, empty entry, which
// the cut to seven removes. A shorter text gives fewer names, so callers loop over the size and
// not up to seven.
QStringList weekday_names() {
    QStringList names = ui_string(33457).split(QLatin1Char('\n'));
    while (names.size() > 7) names.removeLast();
    return names;
}

void set_time_picker_seconds(QTimeEdit* picker, unsigned s) {
    // A picker holds one day: a value of a day or more shows its time of day.
    unsigned d = s % 86400u;
    // 90061 seconds leave 3661 after the division by a day, shown as 1:01:01.
    picker->setTime(QTime(int(d / 3600), int(d / 60 % 60), int(d % 60), 0));
}

// Gives 0 to 86399. It undoes set_time_picker_seconds only for values below a day: 90061 comes
// back as 3661, which is why OnOK does not store an untouched picker blindly.
unsigned get_time_picker_seconds(const QTimeEdit* picker) {
    QTime t = picker->time();
    return unsigned(t.hour()) * 3600u + unsigned(t.minute()) * 60u + unsigned(t.second());
}

// Only the file name is changed, so a dot in a folder name is not taken for an extension:
// "/r.d/day" becomes "/r.d/day_out". With several dots the last one counts: "a.b.txt" becomes
// "a.b_out.txt".
QString propose_output_path(const QString& template_path) {
    std::string folder = template_path.toStdString(), name;
    // path_split works in place: the variable goes in with the whole path and comes out with the
    // folder. If it fails, the whole text is treated as the name.
    if (!path_split(folder, name)) {
        name = folder;
        folder.clear();
    }
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        name += "_out";
    else
        name.insert(dot, "_out");
    path_append(folder, name);
    return QString::fromStdString(folder);
}

// Takes the parts in pairs of description and patterns. "Text (*.txt)|*.txt;*.log|All|*.*||"
// becomes "Text (*.txt *.log);;All (*)".
QString qt_file_filter(const QString& filter) {
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    // The bound needs a full pair, so a last description without patterns is dropped and parts[i +
    // 1] stays in range.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        // The closing "||" leaves an empty description, which ends the list.
        if (parts[i].isEmpty()) break;
        QString desc = parts[i];
        int paren = desc.indexOf(QLatin1Char('('));
        // The patterns are added in parentheses below, so those already in the description would
        // appear twice. A text that begins with a parenthesis is kept, as cutting there would
        // leave nothing.
        if (paren > 0) desc = desc.left(paren).trimmed();
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        // Taken literally, "*.*" asks for a dot in the name and would hide files that have none.
        for (QString& p : patterns)
            if (p == QLatin1String("*.*")) p = QStringLiteral("*");
        out << desc + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

// Gives settings defined values and builds the controls, but does not show the settings in them;
// that is left to OnInitDialog.
CTaskParmsDlg::CTaskParmsDlg(QWidget* parent) : QDialog(parent) {
    settings.reset();
    init_settings_dialog(this, IDD_TASK_PARAMETERS);

    auto* top = new QVBoxLayout(this);
    // The create functions also set the member pointers, so they come before the tab order and the
    // connections below, which rely on the finished controls.
    top->addLayout(createFileRows());
    top->addWidget(createGenerationBox());
    top->addWidget(createProcessingBox());
    top->addWidget(createButtonBox());
    set_ok_default(this);

    // Tab goes in the order of the resource, not of the grid's cells: the
    // schedule's choices come before the times that belong to them.
    set_tab_order(this, {IDC_TEMPLATE, IDC_BROWSE_TEMPLATE, IDC_OUTPUT, IDC_BROWSE_OUTPUT, IDC_SCHEDULED, IDC_DAILY,
                         IDC_PERIODIC, IDC_SHIFTS, IDC_START, IDC_PERIOD, IDC_SHIFT_TEXT, IDC_WEEKDAYS, IDC_MONTHDAYS,
                         IDC_BY_COMMAND, IDC_SELECT_CHANNEL, IDC_PRINT, IDC_DELETE_AFTER, IDC_PUBLISH,
                         IDC_SERVER_SETUP, IDC_MAIL, IDC_MAIL_SETUP, IDOK, IDCANCEL});

    // Connected only now because UpdateControls reads buttons from several of the parts; a signal
    // during construction would reach pointers not yet set. delete_after_ is left out, as no other
    // control depends on it.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{print_, publish_, mail_, by_command_, scheduled_,
                                                                      daily_, periodic_, shifts_})
        connect(b, &QAbstractButton::toggled, this, [this] { UpdateControls(); });
}

QGridLayout* CTaskParmsDlg::createFileRows() {
    src_ = named(new QLineEdit, IDC_TEMPLATE);
    dst_ = named(new QLineEdit, IDC_OUTPUT);
    QPushButton* browse_src = named(new QPushButton(control_text(IDC_BROWSE_TEMPLATE)), IDC_BROWSE_TEMPLATE);
    QPushButton* browse_dst = named(new QPushButton(control_text(IDC_BROWSE_OUTPUT)), IDC_BROWSE_OUTPUT);
    QLabel* src_label = new QLabel(control_text(0, "&Template file:"));
    // The buddy gives the label's "&" shortcut a target: it moves the focus to the field.
    src_label->setBuddy(src_);
    QLabel* dst_label = new QLabel(control_text(0, "&Output file:"));
    dst_label->setBuddy(dst_);

    auto* files = new QGridLayout;
    files->addWidget(src_label, 0, 0);
    files->addWidget(src_, 0, 1);
    files->addWidget(browse_src, 0, 2);
    files->addWidget(dst_label, 1, 0);
    files->addWidget(dst_, 1, 1);
    files->addWidget(browse_dst, 1, 2);

    connect(browse_src, &QPushButton::clicked, this, [this] { OnBrowseTemplate(); });
    connect(browse_dst, &QPushButton::clicked, this, [this] { OnBrowseOutput(); });
    // textChanged also fires for setText, so a template set by Browse enables OK just as a typed
    // one does.
    connect(src_, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
    return files;
}

QGroupBox* CTaskParmsDlg::createGenerationBox() {
    scheduled_ = named(new QCheckBox(control_text(IDC_SCHEDULED)), IDC_SCHEDULED);
    daily_ = named(new QRadioButton(control_text(IDC_DAILY)), IDC_DAILY);
    periodic_ = named(new QRadioButton(control_text(IDC_PERIODIC)), IDC_PERIODIC);
    shifts_ = named(new QRadioButton(control_text(IDC_SHIFTS)), IDC_SHIFTS);
    // The group is exclusive, so checking one of the three clears the others. UpdateControls and
    // OnOK count on that.
    auto* radios = new QButtonGroup(this);
    radios->addButton(daily_);
    radios->addButton(periodic_);
    radios->addButton(shifts_);
    tab_to_checked_button(radios);
    // These labels carry ids so that UpdateControls can grey them together with their fields.
    auto label = [](int id) { return named(new QLabel(control_text(id)), id); };
    QLabel* time_label = label(IDC_TIME_LABEL);
    QLabel* period_label = label(IDC_PERIOD_LABEL);
    QLabel* shifts_label = label(IDC_SHIFTS_LABEL);
    for (QLabel* l : {time_label, period_label, shifts_label}) l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    start_ = make_picker(IDC_START);
    period_ = make_picker(IDC_PERIOD);
    shift_text_ = named(new QPlainTextEdit, IDC_SHIFT_TEXT);
    // The shifts come from the document's engine and not from the task, so they are only displayed
    // and OnOK does not read them.
    shift_text_->setReadOnly(true);
    shift_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    shift_text_->setFixedHeight(4 * shift_text_->fontMetrics().height() + 8);
    weekdays_ = make_day_list(IDC_WEEKDAYS, 30);
    monthdays_ = make_day_list(IDC_MONTHDAYS, 22);
    by_command_ = named(new QCheckBox(control_text(IDC_BY_COMMAND)), IDC_BY_COMMAND);
    QPushButton* channel = named(new QPushButton(control_text(IDC_SELECT_CHANNEL)), IDC_SELECT_CHANNEL);

    auto* box = new QGroupBox(control_text(0, "Generation:"));
    auto* gen = new QGridLayout(box);
    gen->addWidget(scheduled_, 0, 0, 1, 2);
    gen->addWidget(daily_, 1, 0);
    gen->addWidget(time_label, 1, 1);
    gen->addWidget(start_, 1, 2);
    gen->addWidget(periodic_, 2, 0);
    gen->addWidget(period_label, 2, 1);
    gen->addWidget(period_, 2, 2);
    gen->addWidget(shifts_, 3, 0);
    gen->addWidget(shifts_label, 3, 1);
    gen->addWidget(shift_text_, 3, 2);
    // The two day lists side by side, each under its label, so that the
    // dialog fits a small screen in every language.
    gen->addWidget(label(IDC_WEEKDAYS_LABEL), 4, 0);
    gen->addWidget(label(IDC_MONTHDAYS_LABEL), 4, 1, 1, 2);
    gen->addWidget(weekdays_, 5, 0);
    gen->addWidget(monthdays_, 5, 1, 1, 2);
    gen->addWidget(by_command_, 6, 0, 1, 2);
    gen->addWidget(channel, 6, 2);

    connect(channel, &QPushButton::clicked, this, [this] { OnSelectChannel(); });
    // Fires for changes made by code too, so OnInitDialog clears both flags after it has set the
    // pickers.
    connect(start_, &QTimeEdit::timeChanged, this, [this] { start_changed_ = true; });
    connect(period_, &QTimeEdit::timeChanged, this, [this] { period_changed_ = true; });
    return box;
}

QGroupBox* CTaskParmsDlg::createProcessingBox() {
    print_ = named(new QCheckBox(control_text(IDC_PRINT)), IDC_PRINT);
    delete_after_ = named(new QCheckBox(control_text(IDC_DELETE_AFTER)), IDC_DELETE_AFTER);
    publish_ = named(new QCheckBox(control_text(IDC_PUBLISH)), IDC_PUBLISH);
    QPushButton* server = named(new QPushButton(control_text(IDC_SERVER_SETUP)), IDC_SERVER_SETUP);
    mail_ = named(new QCheckBox(control_text(IDC_MAIL)), IDC_MAIL);
    QPushButton* mail_button = named(new QPushButton(control_text(IDC_MAIL_SETUP)), IDC_MAIL_SETUP);

    auto* box = new QGroupBox(control_text(0, "Processing:"));
    auto* proc = new QGridLayout(box);
    proc->addWidget(print_, 0, 0);
    proc->addWidget(delete_after_, 0, 1);
    proc->addWidget(publish_, 1, 0);
    proc->addWidget(server, 1, 1);
    proc->addWidget(mail_, 2, 0);
    proc->addWidget(mail_button, 2, 1);

    connect(server, &QPushButton::clicked, this, [this] { OnServerSetup(); });
    connect(mail_button, &QPushButton::clicked, this, [this] { OnMailSetup(); });
    return box;
}

QDialogButtonBox* CTaskParmsDlg::createButtonBox() {
    QDialogButtonBox* buttons = make_ok_cancel(this, IDD_TASK_PARAMETERS, [this] { OnOK(); });
    // Kept because OnOK asks whether the button is enabled. The cast is unchecked: the control
    // with IDOK has to be a QPushButton.
    ok_ = static_cast<QPushButton*>(dialog_control(buttons, IDOK));
    return buttons;
}

CTaskParmsDlg::~CTaskParmsDlg() = default;

QWidget* CTaskParmsDlg::control(int id) const { return dialog_control(this, id); }

// Can run again on the same dialog: texts are replaced, both lists are cleared before they are
// filled, and the change flags start over.
void CTaskParmsDlg::OnInitDialog() {
    src_->setText(QString::fromStdString(settings.SrcPath));
    dst_->setText(QString::fromStdString(settings.DstPath));
    set_time_picker_seconds(start_, settings.Start);
    set_time_picker_seconds(period_, settings.Period);
    // After the pickers are set, as setting them raises the flags. From here on a raised flag
    // means that the time was changed after loading.
    start_changed_ = period_changed_ = false;

    QString shifts;
    // Without an open document the shift text stays empty.
    if (g_pDoc) {
        for (std::int32_t v : g_pDoc->engine().shift_table().entries()) {
            char line[32];
            // An entry counts minutes: 495 gives 495 / 60 = 8 and 495 % 60 = 15, shown as "08:15".
            std::snprintf(line, sizeof line, "%.2u:%.2u\r\n", unsigned(v) / 60u, unsigned(v) % 60u);
            shifts += QString::fromLatin1(line);
        }
    }
    shift_text_->setPlainText(shifts);

    // Columns as wide as asked, or as the widest name in this font.
    auto fit_columns = [](QListWidget* l, int width) {
        for (int i = 0; i < l->count(); ++i) width = std::max(width, l->fontMetrics().horizontalAdvance(l->item(i)->text()) + 8);
        l->setGridSize(QSize(width, l->gridSize().height()));
    };
    weekdays_->clear();
    const QStringList names = weekday_names();
    for (int i = 0; i < names.size(); ++i) {
        weekdays_->addItem(names[i]);
        // Bit i belongs to name i, so mask 0x11 selects Monday and Friday. The item has to be in
        // the list first, because the selection belongs to the view.
        weekdays_->item(i)->setSelected((settings.WdMask >> i) & 1u);
    }
    monthdays_->clear();
    for (int i = 0; i < 31; ++i) {
        monthdays_->addItem(QString::number(i + 1));
        // Bit i belongs to day i + 1: mask 0x4001 selects the 1st and the 15th.
        monthdays_->item(i)->setSelected((settings.MdMask >> i) & 1u);
    }
    // Measures the items, so it runs after both lists are filled.
    fit_columns(weekdays_, 30);
    fit_columns(monthdays_, 22);

    const std::uint32_t f = settings.Flags;
    scheduled_->setChecked(f & TF_SCHEDULED);
    // If several schedule flags are set, periodic wins over shifts; if neither is set, daily is
    // shown. OnOK then stores just the one that is checked.
    if (f & TF_PERIODIC)
        periodic_->setChecked(true);
    else if (f & TF_SHIFTS)
        shifts_->setChecked(true);
    else
        daily_->setChecked(true);
    by_command_->setChecked(f & TF_BY_COMMAND);
    print_->setChecked(f & TF_PRINT);
    publish_->setChecked(f & TF_PUBLISH);
    mail_->setChecked(f & TF_MAIL);
    delete_after_->setChecked(f & TF_DELETE_AFTER);

    // Needed although the buttons are connected: toggled fires only on a change, so a box that
    // already had the right state would not have triggered an update.
    UpdateControls();
    src_->setFocus();
}

// Works from the present state alone, so it can be called at any time and in any order. Scheduled
// with periodic, for example, enables the start and the period and greys the shift text. A greyed
// control keeps its value, and OnOK still stores it.
void CTaskParmsDlg::UpdateControls() {
    const bool s = scheduled_->isChecked();
    const bool d = daily_->isChecked(), p = periodic_->isChecked(), h = shifts_->isChecked();
    const bool pr = print_->isChecked(), pu = publish_->isChecked(), m = mail_->isChecked();
    const struct {
        int id;
        bool on;
    } rules[] = {
        {IDC_DAILY, s}, {IDC_PERIODIC, s}, {IDC_SHIFTS, s},
        {IDC_START, s && (d || p)}, {IDC_TIME_LABEL, s && (d || p)},
        {IDC_PERIOD, s && p}, {IDC_PERIOD_LABEL, s && p},
        {IDC_SHIFT_TEXT, s && h}, {IDC_SHIFTS_LABEL, s && h},
        {IDC_WEEKDAYS, s}, {IDC_WEEKDAYS_LABEL, s}, {IDC_MONTHDAYS, s}, {IDC_MONTHDAYS_LABEL, s},
        {IDC_SELECT_CHANNEL, by_command_->isChecked()},
        {IDC_SERVER_SETUP, pu}, {IDC_MAIL_SETUP, m},
        {IDC_DELETE_AFTER, pr || pu || m},
        {IDOK, !src_->text().isEmpty()},
    };
    // An id without a control is skipped.
    for (const auto& r : rules)
        if (QWidget* w = control(r.id)) w->setEnabled(r.on);
}

void CTaskParmsDlg::OnOK() {
    // accept() leads here as well, so a disabled OK, meaning an empty template field, has to be
    // refused here and not just by the button.
    if (!ok_->isEnabled()) return;
    // Both fields are checked before the first assignment, so a refusal leaves settings as it was.
    if (!field_fits(this, src_, qvdoc_text_kind::path) || !field_fits(this, dst_, qvdoc_text_kind::path)) return;
    settings.SrcPath = src_->text().toStdString();
    settings.DstPath = dst_->text().toStdString();
    // A stored value of a day or more cannot be shown; it stays unless the operator set the picker.
    if (settings.Start < 86400u || start_changed_) settings.Start = get_time_picker_seconds(start_);
    // A period of 90000 is shown as 1:00:00 and stays 90000 if untouched. Once the picker has
    // changed, its own value, below 86400, replaces it.
    if (settings.Period < 86400u || period_changed_) settings.Period = get_time_picker_seconds(period_);

    std::uint32_t wd = 0, md = 0;
    // Reverses the selection made in OnInitDialog. The limits of 7 and 31 keep the bits within the
    // days a mask has.
    for (int i = 0; i < weekdays_->count() && i < 7; ++i)
        if (weekdays_->item(i)->isSelected()) wd |= 1u << i;
    for (int i = 0; i < monthdays_->count() && i < 31; ++i)
        if (monthdays_->item(i)->isSelected()) md |= 1u << i;
    settings.WdMask = wd;
    settings.MdMask = md;

    // Starts from nothing but the paused flag, which has no control here and would otherwise be
    // lost. Other flags survive only through a line below, so a new flag needs one too.
    std::uint32_t f = settings.Flags & TF_PAUSED;
    if (scheduled_->isChecked()) f |= TF_SCHEDULED;
    if (periodic_->isChecked()) f |= TF_PERIODIC;
    if (by_command_->isChecked()) f |= TF_BY_COMMAND;
    if (shifts_->isChecked()) f |= TF_SHIFTS;
    if (daily_->isChecked()) f |= TF_DAILY;
    if (print_->isChecked()) f |= TF_PRINT;
    if (publish_->isChecked()) f |= TF_PUBLISH;
    if (mail_->isChecked()) f |= TF_MAIL;
    if (delete_after_->isChecked()) f |= TF_DELETE_AFTER;
    settings.Flags = f;
    // The base class is named on purpose: the overridden accept() calls OnOK and would recurse
    // without end.
    QDialog::accept();
}

// The folder of the current path goes before the last browsed one. A bare file name clears the
// folder, so the last browsed one is not put in front of a name it may not belong to.
QString CTaskParmsDlg::browse(const QString& current) {
    QString dir = g_lastBrowseFolder, name;
    if (!current.isEmpty()) {
        std::string folder = current.toStdString(), n;
        if (path_split(folder, n)) {
            dir = QString::fromStdString(folder);
            name = QString::fromStdString(n);
        } else {
            dir.clear();
            name = current;
        }
    }
    // An empty chooser acts like a cancelled one.
    if (!choose_file) return QString();
    return choose_file(this, dir, name, qt_file_filter(ui_string(33456)), false);
}

// Choosing a template also replaces the output path, even one typed by hand. Cancelling leaves
// both fields alone.
void CTaskParmsDlg::OnBrowseTemplate() {
    QString chosen = browse(src_->text());
    if (chosen.isEmpty()) return;
    src_->setText(chosen);
    std::string folder = chosen.toStdString(), name;
    if (path_split(folder, name)) g_lastBrowseFolder = QString::fromStdString(folder);
    dst_->setText(propose_output_path(chosen));
}

// Starts in the last template folder if the field is empty, but does not change that folder.
void CTaskParmsDlg::OnBrowseOutput() {
    QString chosen = browse(dst_->text());
    if (!chosen.isEmpty()) dst_->setText(chosen);
}

// The dialog edits a copy, so whatever it changed before being cancelled does not reach settings.
void CTaskParmsDlg::OnServerSetup() {
    qvdoc_ftp_settings copy = settings.Ftp;
    if (ftp_setup && ftp_setup(this, copy)) settings.Ftp = copy;
}

void CTaskParmsDlg::OnMailSetup() {
    qvdoc_mail_settings copy = settings.Mail;
    if (mail_setup && mail_setup(this, copy)) settings.Mail = copy;
}

void CTaskParmsDlg::OnSelectChannel() {
    qvdoc_cmd_settings copy = settings.Cmd;
    if (channel_setup && channel_setup(this, copy)) settings.Cmd = copy;
}
