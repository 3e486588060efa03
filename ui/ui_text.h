// The one text lookup of the user interface: string-table texts by id, and the
// texts of menus and dialogs, both open to translation.
#pragma once

#include <QString>
#include <cstdint>

// The string-table text of an id (empty when there is none).
QString ui_string(std::uint32_t id);
// A resource text (menu entry, dialog control).
QString ui_text(const char* english);
// A command's string is "prompt\ntool tip".
QString ui_prompt(std::uint32_t id);
QString ui_tooltip(std::uint32_t id);
