// The one text lookup of the user interface: string-table texts by id and the
// texts of menus and dialogs by their translation ids, in the user's language
// with English where a language lacks a text.
#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>
#include <string>

// The string-table text of an id (empty when there is none).
QString ui_string(std::uint32_t id);
// A resource text (menu entry, dialog control) by its translation id.
QString ui_text(const std::string& id, const char* english);
// A command's string is "prompt\ntool tip".
QString ui_prompt(std::uint32_t id);
QString ui_tooltip(std::uint32_t id);

// The translations for a locale name ("it_IT.UTF-8", "ru", "zh_CN"): "it", "ru"
// or "zh_CN"; empty for English and every other language.
QString ui_language_for(const QString& locale_name);
// Loads the user's language (the locale name, by default the one the
// environment gives) over the built-in English, with the toolkit's own texts
// and the runtime channel picker's, and routes every string-table lookup
// through it.
// A second call replaces the first. Needs the application object.
void install_translations(const QString& locale_name = QString());
// The language install_translations chose ("" for English).
QString ui_language();
// The formats of the chosen language (English: the system's when it is an
// English one, else the United States'), whatever locales the C library has.
QLocale ui_locale();
// Its date and time with seconds, as a QDateTime format.
QString ui_date_time_format();
