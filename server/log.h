// The daily log: one text file per calendar day in the program's folder,
// "pwlog%04d.txt" of month * 100 + day, one "hh:mm:ss text" line per message.
// Any thread may write, with or without the engine's lock held; the log's own
// lock is always taken last. A line goes into the file whole or not at all; a
// log that cannot be written is said once on stderr, and again when it can
// be written once more.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

// Log messages (string-table ids).
enum : std::uint32_t {
    IDS_LOG_TEMPLATE_READ = 33100,
    IDS_LOG_PROJECT_READ = 33101,
    IDS_LOG_KNV_CONNECT = 33102,
    IDS_LOG_OUTPUT_WRITE = 33103,
    IDS_LOG_PRINT_LOAD = 33104,
    IDS_LOG_PRINT = 33105,
    IDS_LOG_FTP_CONNECT = 33106,
    IDS_LOG_FTP_CHDIR = 33107,
    IDS_LOG_FTP_ERROR = 33108,
    IDS_LOG_FTP_ABORTED = 33109,
    IDS_LOG_FTP_UPLOAD = 33110,
    IDS_LOG_FTP_RENAME = 33111,
    IDS_LOG_CMD_CONNECT_FAILED = 33112,
    IDS_LOG_CMD_CONNECTED = 33113,
    IDS_LOG_TASK_KEY_DELETE = 33114,
    IDS_LOG_INI_WRITE = 33116,
    IDS_LOG_MAIL_AGENT_NAME = 33117,
    IDS_LOG_MAIL_AGENT_START = 33118,
    IDS_LOG_MAIL_AGENT_TIMEOUT = 33119,
    IDS_LOG_MAIL_AGENT_MESSAGE = 33120,
    IDS_LOG_MAIL_AGENT_EXIT = 33121,
    IDS_LOG_STORE_READ = 33123,
    IDS_LOG_KNV_MESSAGE = 33124,
    IDS_LOG_TASK_REFUSED = 33125,
    IDS_LOG_TASK_FAILED = 33126,
    IDS_LOG_THREAD_FAILED = 33127,
    IDS_LOG_TEMP_FOLDER_UNSAFE = 33128,
    IDS_LOG_CLOCK_BACK = 33129,
    IDS_LOG_TEMPLATE_MESSAGE = 33130,
    IDS_LOG_OLD_FILE_DELETE = 33131,
    IDS_LOG_STORE_WRITE = 33140,
    IDS_LOG_STORE_WRITTEN = 33141,
    IDS_LOG_TASK_KEY_REMOVED = 33142,
    IDS_LOG_TASK_UNSTORED = 33143,
    IDS_LOG_SEQ_NO_UNSTORED = 33144,
    IDS_LOG_STORE_LOCK = 33145,
    IDS_LOG_UNWRITABLE = 33146,      // on stderr
    IDS_LOG_WRITABLE_AGAIN = 33147,  // on stderr
    IDS_LOG_COPY = 33148,
    IDS_LOG_COPY_AGAIN = 33149,
    IDS_LOG_IMAGE_WRITE = 33150,
    IDS_LOG_TEMP_FOLDER_UNUSABLE = 33151,
    IDS_LOG_TEMP_DELETE = 33152,
};

void log_message(std::uint32_t id, ...);
void log_message_v(std::uint32_t id, std::va_list args);

// The clock the log reads its local date and time from; null restores time().
// Tests use it to step across midnight.
using log_clock_fn = std::time_t (*)();
void log_set_clock(log_clock_fn clock);
