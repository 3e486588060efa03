// What every dialog of the program does with its controls: names them after
// their resource ids (so tests and translations find them) and reads their
// texts from the resources through the text lookup.
#pragma once

#include <QString>
#include <QWidget>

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

// The control of that resource id inside a dialog.
inline QWidget* dialog_control(const QWidget* dlg, int id) {
    return dlg->findChild<QWidget*>(QStringLiteral("idc_%1").arg(id));
}
