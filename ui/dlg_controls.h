// What every dialog of the program does with its controls: names them after
// their resource ids (so tests and translations find them) and reads their
// texts from the resources through the text lookup.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <functional>

class QDialogButtonBox;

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
// The dialog's OK (the default button, which calls on_ok) and Cancel buttons, ids 1 and 2.
QDialogButtonBox* make_ok_cancel(QDialog* dlg, int dialog, std::function<void()> on_ok);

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

// The control of that resource id inside a dialog.
inline QWidget* dialog_control(const QWidget* dlg, int id) {
    return dlg->findChild<QWidget*>(QStringLiteral("idc_%1").arg(id));
}
