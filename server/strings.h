// The program's string table (English texts; other languages come with the resources).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The text of an id in the user's language, or in English where the language
// lacks it; empty when the table lacks it.
std::string load_string(std::uint32_t id);
// The English text of an id; empty when the table lacks it.
std::string load_english_string(std::uint32_t id);
// Every id of the table, ascending.
std::vector<std::uint32_t> string_table_ids();

// Where texts in the user's language come from: true with the text of the id
// in that language. Called from any thread. Null: English only.
using string_translator = bool (*)(std::uint32_t id, std::string& text);
void set_string_translator(string_translator translator);
// The text cut to at most buffer_size - 1 bytes, as a fixed buffer of that size
// would hold it; a cut never splits a multi-byte character.
std::string load_string(std::uint32_t id, std::size_t buffer_size);

// Cuts s to at most max bytes without leaving a partial UTF-8 sequence at its end.
void truncate_text(std::string& s, std::size_t max);

// printf-style formatting into a buffer of buffer_size bytes: the result is cut
// to buffer_size - 1 bytes (on a character boundary).
std::string format_text_v(const char* format, std::size_t buffer_size, std::va_list args);

// Ids of the message box texts.
enum : std::uint32_t {
    IDS_ERROR_CAPTION = 33000,
    IDS_CONFIRM_CAPTION = 33002,
    IDS_HELP_OPEN_ERROR = 33003,
    IDS_CONFIRM_REMOVE = 33010,
    IDS_CONFIRM_STOP = 33011,
    IDS_ALREADY_STARTED = 33012,
    IDS_PROJECT_LOAD_ERROR = 33013,
    IDS_FTP_PORT_RANGE = 33014,
    IDS_FORBIDDEN_CHARACTER = 33015,
    IDS_STORE_IN_USE = 33016,
    IDS_STORE_IN_USE_BY_ANOTHER = 33017,
};
