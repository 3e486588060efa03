// FTP client calls in the shape the publication uses them: open, connect and
// log in, change folder, list names, sizes, upload, delete and rename, close.
// Built on libcurl with one reused easy handle per connection, so the control
// connection stays open from one call to the next.
//
// Every call answers true or false and leaves the calling thread's last error
// code and the server's last reply for inet_last_error and
// inet_last_response. The codes are numbered as the Windows Internet functions
// number them, since the callers decide on those numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace inet {

inline constexpr std::uint32_t NO_ERROR_CODE = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr std::uint32_t ERROR_READ_FAULT = 30;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr std::uint32_t ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr std::uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr std::uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr std::uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr std::uint32_t ERROR_INTERNET_SHUTDOWN = 12012;
inline constexpr std::uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr std::uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr std::uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr std::uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr std::uint32_t ERROR_FTP_DROPPED = 12111;

// The calling thread's last error code and the server's last reply (its lines
// joined by CR LF), as the last call of this layer on the thread left them.
std::uint32_t inet_last_error();
std::string inet_last_response();
// The message text of a code; codes without a text of their own give "Error N".
std::string inet_error_text(std::uint32_t code);

// A remote file name that may go into a command: not empty, and without CR,
// LF, NUL, "/" or "\" (a name must neither end the command line nor reach
// another folder).
bool inet_is_safe_file_name(std::string_view name);
// A text that may go into a command line: without CR, LF or NUL.
bool inet_is_safe_command_text(std::string_view text);

// Size of a local file; false with the last error set when it cannot be found.
bool inet_local_file_size(const std::string& path, std::uint64_t& size);

// Readies the library for use; called before any thread starts (the program
// does it during static initialisation, calls after that change nothing).
void inet_global_init();

// Limits so that a dead server cannot hold a call forever.
struct inet_timeouts {
    long connect_ms = 30000;      // connecting, and the server connecting back for data
    long response_s = 60;         // waiting for a reply on the control connection
    long low_speed_s = 60;        // a transfer that moves no byte for this long fails
};

// The open call: an agent name and the time-outs every connection made from it uses.
class inet_internet {
public:
    explicit inet_internet(std::string agent) : agent_(std::move(agent)) {}
    const std::string& agent() const { return agent_; }
    inet_timeouts timeouts;

private:
    std::string agent_;
};

// One FTP connection (active mode, binary transfers). Used by one thread at a
// time; only the abort flag it was given may be set from another thread: the
// call in progress then ends with ERROR_INTERNET_OPERATION_CANCELLED.
class inet_ftp_connection {
public:
    inet_ftp_connection(const inet_internet& internet, const std::atomic<bool>* abort);
    ~inet_ftp_connection();
    inet_ftp_connection(const inet_ftp_connection&) = delete;
    inet_ftp_connection& operator=(const inet_ftp_connection&) = delete;

    // Connects and logs in; port 0 means the FTP port (21). Empty user: anonymous.
    bool connect(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password);
    // Makes folder (an absolute path such as "/" or "/pub/reports") the current one.
    bool set_current_directory(const std::string& folder);
    // Names in the current folder (NLST); an empty folder gives true and no names.
    bool list_names(std::vector<std::string>& names);
    // Size of a file in the current folder (SIZE).
    bool file_size(const std::string& name, std::uint64_t& size);
    // Stores a local file under name in the current folder.
    bool put_file(const std::string& local_path, const std::string& name);
    bool delete_file(const std::string& name);
    // source_accepted (when given): the server took the old name (RNFR), so a
    // refusal came for the new one.
    bool rename_file(const std::string& old_name, const std::string& new_name, bool* source_accepted = nullptr);

    struct imp;

private:
    std::unique_ptr<imp> imp_;
};

}  // namespace inet
