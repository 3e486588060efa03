// A task: one document the server produces again and again, with its settings,
// its run fields and its state word. Every access outside construction happens
// under the engine's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rc.h"
#include "server/fault_notice.h"
#include "server/task_objects.h"

using qvdoc_string_list = std::vector<std::string>;

// Settings flags.
enum : std::uint32_t {
    TF_SCHEDULED = 0x1,
    TF_PERIODIC = 0x2,
    TF_SHIFTS = 0x4,
    TF_DAILY = 0x8,
    TF_BY_COMMAND = 0x10,
    TF_PAUSED = 0x20,
    TF_PRINT = 0x100,
    TF_PUBLISH = 0x200,
    TF_MAIL = 0x400,
    TF_DELETE_AFTER = 0x800,
};

// State bits; the state word is never stored.
enum : std::uint32_t {
    TS_CHANGED = 0x1,
    TS_RUN = 0x2,
    TS_PRINT_NOW = 0x4,
    TS_RELEASE = 0x8,
    TS_PRINT_PENDING = 0x10,
    TS_COPY_PENDING = 0x20,
    TS_UPLOAD_PENDING = 0x40,
    TS_MAIL_PENDING = 0x80,
    TS_GENERATING = 0x100,
    TS_PRINTING = 0x200,
    TS_UPLOADING = 0x800,
    TS_GENERATE_FAILED = 0x1000,
    TS_PRINT_FAILED = 0x2000,
    TS_UPLOAD_FAILED = 0x8000,
    TS_MAILING = 0x10000,
    TS_MAIL_FAILED = 0x20000,
    TS_DELETED = 0x100000,
};
inline constexpr std::uint32_t TS_PENDING_MASK = TS_PRINT_PENDING | TS_COPY_PENDING | TS_UPLOAD_PENDING | TS_MAIL_PENDING;

struct qvdoc_cmd_settings {
    std::string Project;
    std::int32_t NodeID = -1;
    std::int32_t ObjectID = -1;
    std::int32_t ChannelID = -1;
    std::int32_t AttrID = -1;
    std::int32_t ChannelType = 0;
    std::string NodeName;
    std::string ChannelName;
    std::int32_t Value = 0;

    void reset();
    bool operator==(const qvdoc_cmd_settings&) const = default;
};

struct qvdoc_ftp_settings {
    std::string Host;
    std::uint32_t Port = 0;
    std::string Login;
    std::string Password;  // scrambled
    std::string Subdir;
    std::uint32_t Repeat = 0;
    std::uint32_t Flags = 0;

    void reset();
    // Same Host and Subdir, byte for byte.
    bool same_server(const qvdoc_ftp_settings& other) const;
    void get_password(std::string& plain) const;
    void set_password(const std::string& plain);
    bool operator==(const qvdoc_ftp_settings&) const = default;
};

struct qvdoc_mail_settings {
    std::string Agent;
    std::string Profile;
    std::string Password;  // scrambled
    std::string AddrTo;
    std::string AddrCC;
    std::string AddrBCC;
    std::string Subject;
    std::string MsgText;
    std::uint32_t Flags = 0;

    void reset();
    // All eight strings byte for byte, and Flags.
    bool equals(const qvdoc_mail_settings& other) const;
    void get_password(std::string& plain) const;
    void set_password(const std::string& plain);
    bool operator==(const qvdoc_mail_settings&) const = default;
};

struct qvdoc_task_settings {
    std::uint32_t Flags = 0;
    std::uint32_t Period = 0;
    std::uint32_t Start = 0;
    std::uint32_t WdMask = 0;
    std::uint32_t MdMask = 0;
    std::string SrcPath;
    std::string DstPath;
    qvdoc_cmd_settings Cmd;
    qvdoc_ftp_settings Ftp;
    qvdoc_mail_settings Mail;

    void reset();
    void reset_schedule();
    bool operator==(const qvdoc_task_settings&) const = default;
};

struct qvdoc_upload_lists {
    qvdoc_string_list Current;
    qvdoc_string_list Proc;
    qvdoc_string_list Del;
};

// The store's answer to a save of a task.
enum class qvdoc_save_result {
    saved,
    failed,   // nothing of this save was written
    no_key,   // a run-time save found no key for the task
    deleted,  // the task is deleted: nothing is written
};

// What a save that failed left unstored of a task, the larger after the smaller.
enum class qvdoc_unstored : std::uint8_t { none, runtime, all };

// The entries of OldFiles whose deletion waits, in memory only: the first
// kinds.size() entries, each looked at before. The deletion pass looks at
// them again only when they are due, so that its cost follows what it has to
// do, not what it keeps.
struct qvdoc_deletion_wait {
    enum kind : std::uint8_t {
        held,   // named by PersistFiles: waits for the copy at the output path to change
        failed  // its deletion failed (and was said); tried again at retry_at
    };
    std::vector<std::uint8_t> kinds;
    std::uint32_t retry_at = 0;     // 0: no failed entry
    std::uint32_t retry_delay = 0;  // seconds; doubles while nothing can be deleted
    qvdoc_string_list persist_seen;  // PersistFiles when the held ones were decided

    void reset() {
        kinds.clear();
        retry_at = retry_delay = 0;
        persist_seen.clear();
    }
};
// What a save writes of a task: every value, the run-time ones, or of these
// only OldFiles (the names a run enters there before it makes their files).
enum class qvdoc_save_scope : std::uint8_t { all, runtime, old_files };

class qvdoc_task : public rc_object, public qvdoc_task_settings {
public:
    qvdoc_task();
    ~qvdoc_task() override;

    void reset();
    void release_runtime_objects();
    void clear_upload_lists();

    qvdoc_task_settings& settings() { return *this; }
    const qvdoc_task_settings& settings() const { return *this; }

    // Writes the task to the store (the values of the scope) in one transaction,
    // with the run sequence counter "SeqNo" when seq_no is given: all of it or,
    // when a write fails, nothing. Defined with the store. A save of less than
    // all writes only into the task's key as it finds it: no_key when the key
    // is not there, and no key is made. *why (optional) gets the store file and
    // the reason of a failure.
    qvdoc_save_result save_to_store(qvdoc_save_scope scope, std::string* why = nullptr,
                                    const std::uint32_t* seq_no = nullptr);
    // save_to_store of all values or the run-time ones; true when the task was stored.
    [[nodiscard]] bool save(bool runtime_only) {
        return save_to_store(runtime_only ? qvdoc_save_scope::runtime : qvdoc_save_scope::all) ==
               qvdoc_save_result::saved;
    }
    // Deletes the task's key; false at once for a deleted task.
    bool remove_key();

    std::uint32_t Id = 0;
    std::uint32_t NextRun = 0;
    std::uint32_t LastRun = 0;
    std::uint32_t LastPrint = 0;
    std::uint32_t SeqNo = 0;
    std::string MasterFile;
    qvdoc_string_list CurrentFiles;
    qvdoc_string_list PersistFiles;
    qvdoc_string_list OldFiles;
    qvdoc_deletion_wait OldFilesWait;
    qvdoc_upload_lists Upload;
    std::uint32_t LastUpload = 0;
    std::uint32_t LastUploadTry = 0;
    std::uint32_t LastMail = 0;
    rc_ptr<qvdoc_processor> Processor;
    rc_ptr<qvdoc_data_source> DataSource;
    rc_ptr<qvdoc_data_link> DataLink;
    rc_ptr<qvdoc_cmd_link> CmdLink;
    std::int32_t BatchIndex = -1;
    std::uint32_t State = 0;
    // What the store lacks of the task since a save of it failed (none, its run
    // values, or all of it), for a later save to catch up. Not stored.
    qvdoc_unstored Unstored = qvdoc_unstored::none;
    // A run's save found the task's key removed from the store (said once). Not stored.
    bool KeyRemoved = false;
    bool ChangeListed = false;  // in the engine's list of changed tasks
    // What the log said of the copy to DstPath failing, until a copy succeeds.
    // Not stored: the log says a fault once, not at every retry.
    fault_notice CopyFault;
};

// Password scrambling: the stored form of the FTP and mail passwords. It hides a
// password from a casual glance only; the store files are owner-only for that reason.
// The running byte starts at the scramble start value (a setting: the environment's
// PAGEWELL_SCRAMBLE_START, 0 to 255, else the default), the same for every password.
inline constexpr std::uint8_t k_default_scramble_start = 0xA7;
std::uint8_t scramble_start();
void set_scramble_start(std::uint8_t start);

void scramble_password(const std::string& plain, std::string& out);
void unscramble_password(const std::string& scrambled, std::string& out);
void scramble_password(const std::string& plain, std::string& out, std::uint8_t start);
void unscramble_password(const std::string& scrambled, std::string& out, std::uint8_t start);
char hex_digit(unsigned v) noexcept;
unsigned hex_value(char c) noexcept;

// What a settings text names, for the characters it may hold. None holds a
// control character (a NUL would cut it where it is stored, a line break would
// start a new line in the mail agent's file or an FTP command); a file path and
// the subject may hold a tab, a host or user name and an address never do.
enum class qvdoc_text_kind { path, name, subject };
// The byte offset in text (UTF-8) of the first character that a text of that
// kind cannot hold: C0 controls, DEL and the C1 controls; npos when none.
std::size_t find_forbidden_character(const std::string& text, qvdoc_text_kind kind);
// The character at that offset as "U+001B".
std::string character_code_at(const std::string& text, std::size_t at);
