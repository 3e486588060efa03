/*
 * Keeps one FTP connection open across uploads and reuses it while host, port and account stay the
 * same. Work runs in order: connect, change_dir, list_dir, then the file operations, which consult
 * the listing of the current folder. Each operation first honours a pending close request.
 * Failures pass through record_error, which keeps code and text and drops the connection when the
 * error has ended it, so later operations fail until connect is called again.
 */
#include "server/ftp_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "server/strings.h"

ftp_session the_ftp_session;

namespace {

// Host names compare without regard to ASCII case; the login and password in same_login must match
// exactly.
bool same_host(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A session serves another task only for the same account: with another
// password the server must be asked, or a wrong one would go unnoticed.
bool same_login(const qvdoc_ftp_settings& a, const qvdoc_ftp_settings& b) {
    if (!same_host(a.Host, b.Host) || a.Port != b.Port || a.Login != b.Login) return false;
    std::string pa, pb;
    a.get_password(pa);
    b.get_password(pb);
    bool same = pa == pb;
    // The plain-text copies are overwritten before their memory is given back.
    pa.assign(pa.size(), '\0');
    pb.assign(pb.size(), '\0');
    return same;
}

// Errors after which the connection cannot be trusted any more.
bool ends_connection(std::uint32_t code) {
    switch (code) {
    case inet::ERROR_INTERNET_TIMEOUT:
    case inet::ERROR_INTERNET_INTERNAL_ERROR:
    case inet::ERROR_INTERNET_SHUTDOWN:
    case inet::ERROR_INTERNET_OPERATION_CANCELLED:
    case inet::ERROR_INTERNET_CONNECTION_ABORTED:
    case inet::ERROR_INTERNET_CONNECTION_RESET:
    case inet::ERROR_FTP_DROPPED: return true;
    default: return false;
    }
}

constexpr std::uint32_t k_flag_dial_up = 0x1;

}  // namespace

ftp_session::ftp_session() = default;

ftp_session::~ftp_session() { disconnect(); }

// The text is cut to the limit first and then loses its line ends, so "550 Not found\r\n" is kept
// as "550 Not found".
void ftp_session::set_error(std::uint32_t code, const std::string& text) {
    last_error = code;
    last_error_text = text;
    truncate_text(last_error_text, k_max_error_text);
    while (!last_error_text.empty() && (last_error_text.back() == '\r' || last_error_text.back() == '\n'))
        last_error_text.pop_back();
}

// Must follow the failed call directly, since it reads the library's last error. For an extended
// error the server's own reply is the text. The error is stored before disconnect, which leaves
// last_error and its text alone.
void ftp_session::record_error() {
    std::uint32_t code = inet::inet_last_error();
    set_error(code, code == inet::ERROR_INTERNET_EXTENDED_ERROR ? inet::inet_last_response() : inet::inet_error_text(code));
    // A 421 reply closes the control connection (RFC 959).
    if (ends_connection(code) || (code == inet::ERROR_INTERNET_EXTENDED_ERROR && last_error_text.rfind("421", 0) == 0))
        disconnect();
}

// Runs on the thread that owns the connection. True means a close was asked for: the session is
// now closed, the cancellation recorded, and the caller must give up its operation.
bool ftp_session::close_pending() {
    if (!close_requested_.load()) return false;
    set_error(inet::ERROR_INTERNET_OPERATION_CANCELLED, inet::inet_error_text(inet::ERROR_INTERNET_OPERATION_CANCELLED));
    disconnect();
    return true;
}

void ftp_session::close_connection() {
    // The connection itself belongs to the upload thread: the flag makes its
    // call in progress (or its next one) fail as cancelled, and that thread
    // then closes everything.
    close_requested_ = true;
}

bool ftp_session::connect(const qvdoc_ftp_settings& s) {
    if (close_pending()) return false;
    // Dial-up has no counterpart here: the computer counts as connected, so
    // nothing is dialled and nothing hung up; the setting is kept.
    if ((settings.Flags & k_flag_dial_up) && !(s.Flags & k_flag_dial_up)) disconnect();
    // Runs before settings is overwritten, because the open connection belongs to the old
    // settings.
    if (connection_handle && !same_login(s, settings)) disconnect();
    if (!internet_handle) internet_handle = std::make_unique<inet::inet_internet>(k_agent);
    // Set on every connect, so changed time-outs also reach a session that is being reused.
    internet_handle->timeouts = timeouts_;
    settings = s;
    if (!connection_handle) {
        // The connection gets the address of the close flag, which is how close_connection on
        // another thread can interrupt a call in progress.
        auto connection = std::make_unique<inet::inet_ftp_connection>(*internet_handle, &close_requested_);
        std::string password;
        s.get_password(password);
        bool ok = connection->connect(s.Host, static_cast<std::uint16_t>(s.Port), s.Login, password);
        password.assign(password.size(), '\0');
        if (!ok) {
            record_error();
            disconnect();
            return false;
        }
        // Stored only once the login has succeeded, so a non-null handle always means a connection
        // that was made.
        connection_handle = std::move(connection);
    }
    return true;
}

// The connection goes before the internet object it was built on. Clearing the flag last uses up
// the close request, so the next connect starts fresh. Repeated calls do no harm.
void ftp_session::disconnect() {
    listing.clear();
    connection_handle.reset();
    internet_handle.reset();
    settings.reset();
    close_requested_ = false;
}

bool ftp_session::change_dir(const char* folder) {
    // The old listing describes another folder. It is dropped even if the change fails, so no
    // later skip or delete relies on it.
    listing.clear();
    if (close_pending() || !connection_handle) return false;
    if (!connection_handle->set_current_directory(folder)) {
        record_error();
        return false;
    }
    return true;
}

bool ftp_session::list_dir() {
    listing.clear();
    if (close_pending() || !connection_handle) return false;
    std::vector<std::string> names;
    if (!connection_handle->list_names(names)) {
        record_error();
        return false;
    }
    for (auto& n : names) listing.push_back(rc_make<ftp_file>(std::move(n)));
    return true;
}

// local_missing separates a local file whose size cannot be read from a failure on the server's
// side. With may_skip, a listed file of equal size counts as already uploaded: 2048 bytes on both
// sides means no transfer. Only sizes are compared, not contents.
bool ftp_session::put_file(const char* local_path, const char* remote_name, bool* local_missing, bool may_skip) {
    if (local_missing) *local_missing = false;
    if (close_pending() || !connection_handle) return false;
    std::uint64_t size = 0;
    if (!inet::inet_local_file_size(local_path, size)) {
        record_error();
        if (local_missing) *local_missing = true;
        return false;
    }
    if (may_skip) {
        for (auto& entry : listing) {
            if (entry->name != remote_name) continue;
            // The size is asked for once per listed name and then remembered. If the server gives
            // none but the connection holds, the file is simply uploaded.
            if (!entry->size_known) {
                std::uint64_t remote = 0;
                if (connection_handle->file_size(remote_name, remote)) {
                    entry->size = remote;
                    entry->size_known = true;
                } else if (ends_connection(inet::inet_last_error())) {
                    record_error();
                    return false;
                }
            }
            if (entry->size_known && entry->size == size) return true;
            break;
        }
    }
    if (!connection_handle->put_file(local_path, remote_name)) {
        record_error();
        return false;
    }
    return true;
}

// A name not in the listing counts as success without asking the server, so this depends on
// list_dir having run for the current folder.
bool ftp_session::delete_if_listed(const char* name) {
    auto named = [name](const rc_ptr<ftp_file>& f) { return f->name == name; };
    if (std::none_of(listing.begin(), listing.end(), named)) return true;
    if (!delete_file(name)) return false;
    std::erase_if(listing, named);
    return true;
}

// The aim is that the file is gone, so a server that does not have it counts as success, and no
// error is recorded.
bool ftp_session::delete_file(const char* name) {
    if (close_pending() || !connection_handle) return false;
    if (connection_handle->delete_file(name)) return true;
    std::uint32_t code = inet::inet_last_error();
    if (code == inet::ERROR_FILE_NOT_FOUND || code == inet::ERROR_PATH_NOT_FOUND) return true;
    if (code == inet::ERROR_INTERNET_EXTENDED_ERROR) {
        std::string reply = inet::inet_last_response();
        truncate_text(reply, k_max_error_text);
        // The file is gone already.
        if (reply.rfind("550", 0) == 0) return true;
    }
    record_error();
    return false;
}

bool ftp_session::rename_file(const char* old_name, const char* new_name) {
    if (close_pending() || !connection_handle) return false;
    bool source_accepted = false;
    if (connection_handle->rename_file(old_name, new_name, &source_accepted)) return true;
    // A server may refuse to rename onto an existing file: the target goes
    // first. Only then, though: when the old name itself was refused, deleting
    // the target would just take the published page offline.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // At most four renames are tried: the first above and three here, each after a pause. A
        // close request may arrive during the pause, so it is checked before the server is used
        // again.
        std::this_thread::sleep_for(std::chrono::milliseconds(k_rename_retry_ms));
        if (close_pending() || !connection_handle) return false;
        // source_accepted comes from the latest rename. The result of the delete is ignored,
        // because the rename that follows decides.
        if (source_accepted) connection_handle->delete_file(new_name);
        if (connection_handle->rename_file(old_name, new_name, &source_accepted)) return true;
    }
    record_error();
    return false;
}
