/*
 * Shared helpers for the dialogs: texts looked up from the resource tables, OK and Cancel buttons,
 * focus and tab order, and the check for forbidden characters. Controls are found again by numeric
 * id, so a dialog names its controls and places them in its layout before it calls the helpers
 * that search for them. The character check ties in with the labels: it takes the name in its
 * message from the label whose buddy is the refused field.
 */
#include "ui/dlg_controls.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <string_view>

#include "server/message_box.h"
#include "server/strings.h"
#include "ui/ui_text.h"

// With a non-zero id the entry is found by id; with id 0 it is found by its text, which must equal
// fallback exactly. The first match wins, and its position in the table selects the text shown.
// Without a match the result is fallback itself, or an empty string if that is null.
QString dialog_text(int dialog, int id, const char* fallback) {
    int n = 0;
    const res_control_text* t = res_dialog_texts(dialog, n);
    for (int i = 0; i < n; ++i)
        if ((id && t[i].id == id) || (!id && fallback && std::string_view(t[i].text) == fallback))
            return ui_text(res_control_text_id(dialog, i), t[i].text);
    return fallback ? QString::fromUtf8(fallback) : QString();
}

QString dialog_caption(int dialog) { return ui_text(res_caption_text_id(dialog), res_dialog_caption(dialog)); }

void init_settings_dialog(QDialog* dlg, int dialog) {
    // Dialog 134 becomes "idd_134".
    dlg->setObjectName(QStringLiteral("idd_%1").arg(dialog));
    dlg->setWindowTitle(dialog_caption(dialog));
    dlg->setModal(true);
}

QDialogButtonBox* make_ok_cancel(QDialog* dlg, int dialog, std::function<void()> on_ok) {
    auto* buttons = new QDialogButtonBox;
    // Ids 1 and 2 are the values of IDOK and IDCANCEL; set_ok_default finds the OK button by this
    // 1.
    QPushButton* ok = named(new QPushButton(dialog_text(dialog, 1)), 1);
    QPushButton* cancel = named(new QPushButton(dialog_text(dialog, 2)), 2);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    // OK checks the fields first; only then does the dialog close.
    QObject::connect(ok, &QPushButton::clicked, dlg, std::move(on_ok));
    QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
    return buttons;
}

namespace {

// Alt with a letter is a mnemonic: one that leads nowhere (its control is
// disabled) must not type the letter into the field, over its selected text.
class mnemonic_guard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Ctrl with Alt passes, because AltGr can arrive that way and types real characters
            // such as @. Keys without printable text, such as Alt with an arrow, pass too.
            // Returning true swallows the event.
            if ((key->modifiers() & Qt::AltModifier) && !(key->modifiers() & Qt::ControlModifier) &&
                !key->text().isEmpty() && key->text().at(0).isPrint())
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void set_ok_default(QDialog* dlg) {
    if (auto* ok = qobject_cast<QPushButton*>(dialog_control(dlg, 1))) {
        ok->setDefault(false);
        ok->setDefault(true);
    }
    // The dialog owns the guard. It covers the line edits that exist at this moment, those inside
    // spin boxes too; a field added later would go without it.
    auto* guard = new mnemonic_guard(dlg);
    for (QLineEdit* edit : dlg->findChildren<QLineEdit*>()) edit->installEventFilter(guard);
}

QLabel* buddy_label(const QString& text, QWidget* buddy) {
    auto* l = new QLabel(text);
    l->setBuddy(buddy);
    return l;
}

void tab_to_checked_button(QButtonGroup* group) {
    // Makes the group a single Tab stop: with the second of three buttons checked, Tab reaches
    // only that one, and the others take focus by click. With none checked all stay reachable, or
    // the keyboard could not enter the group.
    auto update = [group] {
        QAbstractButton* checked = group->checkedButton();
        for (QAbstractButton* b : group->buttons())
            b->setFocusPolicy(!checked || b == checked ? Qt::StrongFocus : Qt::ClickFocus);
    };
    // A change of choice can signal twice, for the button going off and the one going on. The
    // whole group is worked out anew each time, so the last signal leaves it right.
    QObject::connect(group, &QButtonGroup::buttonToggled, group, update);
    update();
}

bool time_picker::focusNextPrevChild(bool next) {
    // Skips the spin box's walk over its sections.
    return QWidget::focusNextPrevChild(next);
}

// buffer counts a terminator: 80 lets 79 characters through. The cut is made in UTF-16 units
// before the conversion, so 79 letters "ä" come back as 158 bytes.
std::string read_text(const QLineEdit* edit, int buffer) {
    return edit->text().left(buffer - 1).toStdString();
}

void set_tab_order(QWidget* dlg, std::initializer_list<int> ids) {
    QWidget* before = nullptr;
    for (int id : ids) {
        // An id without a control is skipped and its neighbours are joined: with B missing from A,
        // B, C, Tab goes from A to C.
        QWidget* w = dialog_control(dlg, id);
        if (before && w) QWidget::setTabOrder(before, w);
        if (w) before = w;
    }
}

namespace {

// What the operator reads beside a field: its label without the mnemonic and
// the colon, else the title of the box it lies in.
QString field_name(const QDialog* dlg, const QLineEdit* field) {
    QString name;
    for (const QLabel* l : dlg->findChildren<QLabel*>())
        if (l->buddy() == field) name = l->text();
    for (const QWidget* w = field->parentWidget(); name.isEmpty() && w && w != dlg; w = w->parentWidget())
        if (auto* box = qobject_cast<const QGroupBox*>(w)) name = box->title();
    // A mnemonic of its own in brackets, "(&O)", goes with them.
    name.remove(QRegularExpression(QStringLiteral("\\s*[(\uFF08]&[^&][)\uFF09]")));
    // Drops an & unless another follows, so "&Node" gives "Node" and "R&&D" gives "R&D".
    name.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    // Trimmed before the colon is looked for and again after it is cut: "File (&O) : " becomes
    // "File :", then "File ", then "File".
    name = name.trimmed();
    while (name.endsWith(QLatin1Char(':')) || name.endsWith(QChar(0xFF1A))) name.chop(1);
    return name.trimmed();
}

}  // namespace

// text is passed apart from the field because the two can differ, as with a full path behind a
// displayed file name. On a refusal it shows the message, puts the focus in the field and returns
// false; the caller must then keep the dialog open.
bool text_fits(QDialog* dlg, QLineEdit* field, const std::string& text, qvdoc_text_kind kind) {
    const std::size_t at = find_forbidden_character(text, kind);
    if (at == std::string::npos) return true;
    const std::string name = field_name(dlg, field).toStdString();
    message_box_by_id(dlg, IDS_FORBIDDEN_CHARACTER, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP, name.c_str(),
                      character_code_at(text, at).c_str());
    field->setFocus();
    // at is a byte offset into UTF-8, while the selection counts UTF-16 units, so the part before
    // it is decoded and measured. In "aé" followed by a forbidden character, at is 3 and the
    // selection starts at 2. If the field shows something else, the offset means nothing there,
    // and everything is selected.
    if (field->text().toStdString() == text)
        field->setSelection(int(QString::fromUtf8(text.data(), qsizetype(at)).size()), 1);
    else
        field->selectAll();
    return false;
}

// For fields that display the whole value to be checked.
bool field_fits(QDialog* dlg, QLineEdit* field, qvdoc_text_kind kind) {
    return text_fits(dlg, field, field->text().toStdString(), kind);
}
