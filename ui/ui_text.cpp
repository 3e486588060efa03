#include "ui/ui_text.h"

#include <QCoreApplication>

#include "server/strings.h"

QString ui_string(std::uint32_t id) {
    return QString::fromStdString(load_string(id));
}

QString ui_text(const char* english) {
    return QCoreApplication::translate("pagewell", english);
}

QString ui_prompt(std::uint32_t id) {
    return ui_string(id).section(QLatin1Char('\n'), 0, 0);
}

QString ui_tooltip(std::uint32_t id) {
    return ui_string(id).section(QLatin1Char('\n'), 1, 1);
}
