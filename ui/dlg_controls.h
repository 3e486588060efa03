// What every dialog of the program does with its controls: names them after
// their resource ids (so tests and translations find them), reads their texts
// from the resources through the text lookup, and gives them the keyboard of
// a dialog: OK is the default button, one Tab leaves a time field, Tab enters
// a group of radio buttons on its checked one.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimeEdit>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <string>

#include "res/res.h"
#include "server/task.h"

class QButtonGroup;
class QDialogButtonBox;
class QLineEdit;

template <typename W>
W* named(W* w, int id) {
    w->setObjectName(QStringLiteral("idc_%1").arg(id));
    return w;
}

// The text of control `id` of dialog `dialog` (for an edit, its label's); for
// id 0, the entry whose English text is `fallback`.
QString dialog_text(int dialog, int id, const char* fallback = nullptr);

// The caption of a dialog.
QString dialog_caption(int dialog);

// Names a settings dialog after its resource id and gives it its caption, modal.
void init_settings_dialog(QDialog* dlg, int dialog);
// The dialog's OK (which calls on_ok) and Cancel buttons, ids 1 and 2.
QDialogButtonBox* make_ok_cancel(QDialog* dlg, int dialog, std::function<void()> on_ok);
// Makes OK (id 1) the dialog's default button: Enter in any field presses it.
// Call once the button sits in the dialog: a button made default before it
// has its dialog loses that to the first button after the focused field.
// Its fields then also ignore Alt with a letter that no mnemonic took.
void set_ok_default(QDialog* dlg);

// A label with a buddy field (its mnemonic moves there).
class QLabel;
QLabel* buddy_label(const QString& text, QWidget* buddy);

// Only the checked button of a group is a Tab stop, as in a group of radio
// buttons of the system; arrows still move among them.
void tab_to_checked_button(QButtonGroup* group);

// A time field whose hour, minute, second (and AM/PM) one Tab leaves
// together; arrows and typing still move among its parts.
class time_picker : public QTimeEdit {
public:
    using QTimeEdit::QTimeEdit;

protected:
    bool focusNextPrevChild(bool next) override;
};

// The text of an edit as a buffer of `buffer` characters reads it: at most
// buffer - 1 characters.
std::string read_text(const QLineEdit* edit, int buffer = 1024);

// Runs a settings dialog over a copy of block; the copy goes back only on OK.
template <typename Dialog, typename Block>
bool run_settings_dialog(QWidget* parent, Block& block) {
    Dialog dlg(parent);
    dlg.settings = block;
    dlg.OnInitDialog();
    if (dlg.exec() != QDialog::Accepted) return false;
    block = dlg.settings;
    return true;
}

// Sets the Tab order of a dialog's controls to the order of these ids.
void set_tab_order(QWidget* dlg, std::initializer_list<int> ids);

// Whether text (the field's, or what the field stands for) holds only what a
// text of that kind may hold. If not, a message names the field by its label
// (or its group box), the field gets the focus with the character selected,
// and the answer is false: OK then leaves the dialog open.
bool text_fits(QDialog* dlg, QLineEdit* field, const std::string& text, qvdoc_text_kind kind);
// The same for the field's own text.
bool field_fits(QDialog* dlg, QLineEdit* field, qvdoc_text_kind kind);

// The control of that resource id inside a dialog.
inline QWidget* dialog_control(const QWidget* dlg, int id) {
    return dlg->findChild<QWidget*>(QStringLiteral("idc_%1").arg(id));
}
