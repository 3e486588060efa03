#include "server/log.h"

#include <cstdio>
#include <string>

#include "core/critical_section.h"
#include "platform/file/file.h"
#include "server/program_path.h"
#include "server/strings.h"

namespace {

critical_section g_logLock;
std::string g_logFileName;
int g_logFileKey = 0;
log_clock_fn g_clock = nullptr;
// Lines that could not be written since the log last took one; the failure
// is said once on stderr, and so is the end of it.
unsigned g_lost_lines = 0;
// The file that may end inside a line: a cut write could not be taken back.
std::string g_cut_file;

void say_on_stderr(std::uint32_t id, ...) {
    std::string format = load_string(id) + "\n";
    std::va_list args;
    va_start(args, id);
    std::vfprintf(stderr, format.c_str(), args);
    va_end(args);
    std::fflush(stderr);
}

// One line, whole or not at all.
void write_line(const std::string& line) {
    // After a cut that stayed, the next line starts on a line of its own.
    const bool after_cut = g_cut_file == g_logFileName;
    const std::string text = after_cut ? "\r\n" + line : line;
    int error = 0;
    bool cut_left = false;
    if (file_append_whole(g_logFileName, text.data(), text.size(), error, &cut_left)) {
        if (after_cut) g_cut_file.clear();
        if (g_lost_lines > 0) say_on_stderr(IDS_LOG_WRITABLE_AGAIN, g_logFileName.c_str(), g_lost_lines);
        g_lost_lines = 0;
        return;
    }
    if (cut_left) g_cut_file = g_logFileName;
    if (g_lost_lines++ == 0) say_on_stderr(IDS_LOG_UNWRITABLE, g_logFileName.c_str(), file_error_text(error).c_str());
}

}  // namespace

void log_set_clock(log_clock_fn clock) {
    CriticalSectionLock lock(g_logLock);
    g_clock = clock;
}

void log_message_v(std::uint32_t id, std::va_list args) {
    std::string format = load_string(id, 200);
    std::string text = format_text_v(format.c_str(), 1024, args);

    CriticalSectionLock lock(g_logLock);
    std::time_t now = g_clock ? g_clock() : std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return;
    int key = (tm.tm_mon + 1) * 100 + tm.tm_mday;
    // The folder is looked up again for every line, so a changed PAGEWELL_HOME
    // takes effect at once.
    char name[32];
    std::snprintf(name, sizeof name, "pwlog%04d.txt", key);
    g_logFileName = program_file_path(name);
    g_logFileKey = key;
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line = stamp;
    // One event is one line: the arguments come from peers, paths and agent
    // output, and a line break or other control character inside them would
    // let them write lines of their own. Tabs are harmless and stay.
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        line.push_back((u < 0x20 && c != '\t') || u == 0x7F ? ' ' : c);
    }
    // The file is a text-mode file: the line ends in CR LF.
    line += "\r\n";
    write_line(line);
}

void log_message(std::uint32_t id, ...) {
    std::va_list args;
    va_start(args, id);
    log_message_v(id, args);
    va_end(args);
}
