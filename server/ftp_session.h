// The FTP connection of the upload thread: it stays open while uploads follow
// each other and is closed when nothing is due. Used by the upload thread
// only; close_connection alone may be called from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/rc.h"
#include "platform/inet/inet.h"
#include "server/task.h"

// One entry of a remote listing. The size is asked of the server the first
// time it is needed.
class ftp_file : public rc_object {
public:
    explicit ftp_file(std::string n) : name(std::move(n)) {}
    std::string name;
    bool size_known = false;
    std::uint64_t size = 0;
};

class ftp_session {
public:
    ftp_session();
    ~ftp_session();
    ftp_session(const ftp_session&) = delete;
    ftp_session& operator=(const ftp_session&) = delete;

    bool connect(const qvdoc_ftp_settings& s);
    void disconnect();
    // From any thread: breaks off the call in progress and closes the
    // connection; the upload thread sees its call fail as cancelled.
    void close_connection();
    bool change_dir(const char* folder);
    bool list_dir();
    // may_skip: the remote name was uploaded for the publication in progress,
    // so a listed file of the same size counts as already there.
    bool put_file(const char* local_path, const char* remote_name, bool* local_missing, bool may_skip = false);
    bool delete_if_listed(const char* name);
    bool delete_file(const char* name);
    bool rename_file(const char* old_name, const char* new_name);
    void record_error();

    bool is_connected() const { return connection_handle != nullptr; }
    // Time-outs of the connections made from now on.
    void set_timeouts(const inet::inet_timeouts& t) { timeouts_ = t; }
    // Called by the upload thread when it starts: a close requested while no
    // thread used the session has nothing left to break off.
    void clear_close_request() { close_requested_ = false; }

    std::unique_ptr<inet::inet_internet> internet_handle;
    std::unique_ptr<inet::inet_ftp_connection> connection_handle;
    std::vector<rc_ptr<ftp_file>> listing;
    qvdoc_ftp_settings settings;
    std::uint32_t last_error = 0;
    std::string last_error_text;

    static constexpr const char* k_agent = "QUORVEL Pagewell";
    static constexpr std::size_t k_max_error_text = 200;
    // Pause between the attempts of a refused rename, in milliseconds.
    static constexpr unsigned k_rename_retry_ms = 1000;

private:
    // A close asked for by another thread takes effect here, on the upload
    // thread: the call fails as cancelled and everything is closed.
    bool close_pending();
    void set_error(std::uint32_t code, const std::string& text);

    std::atomic<bool> close_requested_{false};
    inet::inet_timeouts timeouts_;
};

extern ftp_session the_ftp_session;
