// Mail delivery: for each mail a temporary INI file names the addresses, the
// subject, the message text, the page, the files produced with it and the
// page's static images; the mail agent program reads it and sends the mail.
// Its exit code says whether the mail went out; its output goes to the daily log.
#pragma once

#include <cstdint>
#include <string>

#include "server/task.h"

class html_element;
class temp_file;

// The task fields a mail reads, copied under the engine lock so that a run or
// an edit meanwhile cannot change them under the mail in progress.
struct qvdoc_mail_job {
    qvdoc_mail_settings Mail;
    std::string DstPath;
    std::string MasterFile;
    qvdoc_string_list CurrentFiles;

    void copy_from(const qvdoc_task& task);
};

inline bool mail_enabled(const qvdoc_task& task) { return (task.Flags & TF_MAIL) != 0; }

// Makes a new private file "WRP*.tmp" in the server's temporary folder
// (recorded when that is a fallback place); false when none can be made.
bool make_temp_ini_name(temp_file& ini);
// Writes section "mail" with its keys through the file's own descriptor and
// closes it; false when the file cannot be written.
bool write_mail_ini(temp_file& ini, const qvdoc_mail_job& task);
// Reads and parses the page; the title and the static images, each when asked
// for. False (outputs untouched) when the page cannot be read or parsed.
bool collect_title_and_images(const qvdoc_mail_job& task, std::string* title, qvdoc_string_list* images);
// From the element, every BODY's BACKGROUND and IMG's SRC, depth first.
void collect_static_images(html_element* element, qvdoc_string_list& images, const qvdoc_string_list& produced);
// Adds a bare name that is neither produced by the run nor listed already.
void add_static_image(const char* value, qvdoc_string_list& images, const qvdoc_string_list& produced);
// Same length and bytes (case-sensitive).
bool string_list_contains(const qvdoc_string_list& list, const std::string& text);
// Runs the agent on the INI file; true only when it ended by itself with code 0.
bool run_mail_agent(const qvdoc_mail_job& task, const std::string& ini_path);

// How long the agent may run before it is killed (default 300000 ms).
inline constexpr std::uint32_t k_default_mail_agent_time_limit = 300000;
std::uint32_t mail_agent_time_limit();
void set_mail_agent_time_limit(std::uint32_t ms);
// Of the agent's output, this many bytes at most go to the log.
inline constexpr std::size_t k_mail_agent_log_bytes = 1023;
