// Files as the product code needs them: the page written in pieces, the safe
// replacement of a file (a reader sees the old file or the whole new one),
// deletion that tells a passing failure from a lasting one, and the
// program's own path. Product code calls these, never the system directly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Writes all n bytes to descriptor fd, retrying interrupted writes; false
// with errno set when a write fails.
bool file_write_all(int fd, const void* data, std::size_t n);

// The system's text for an errno value.
std::string file_error_text(int error);
// A file's path and the system's text for its errno value: "<path>: <reason>".
std::string file_fault_text(const std::string& path, int error);

// A file opened for writing, created or emptied; writes go straight through.
class file_writer {
public:
    file_writer() = default;
    ~file_writer();
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;

    bool open(const std::string& path);
    bool write(const void* data, std::size_t n);
    // False when any write or the close failed.
    bool close();
    // Open, and no write has failed.
    bool good() const { return fd_ >= 0 && !failed_; }
    // The errno of the first failed open, write or close; 0 when none failed.
    int error() const { return error_; }

private:
    int fd_ = -1;
    bool failed_ = false;
    int error_ = 0;
};

// Writes a new file beside the target and renames it over the target on
// commit, flushed to disk first so that a crash cannot leave an empty file
// in place of the old one. Destroyed uncommitted, it leaves the target as it
// was and removes its temporary file.
class safe_file_writer {
public:
    safe_file_writer() = default;
    ~safe_file_writer() { abort(); }
    safe_file_writer(const safe_file_writer&) = delete;
    safe_file_writer& operator=(const safe_file_writer&) = delete;

    // Creates the temporary file in target's folder, readable as umask allows.
    bool open(const std::string& target, unsigned mode = 0666);
    bool write(const void* data, std::size_t n);
    // Writes at offset off of the new file (for headers and blocks laid out by position).
    bool write_at(std::size_t off, const void* data, std::size_t n);
    bool commit();
    void abort();
    const std::string& temp_path() const { return temp_; }
    // The errno of the first failed step (open, write, sync, close, rename); 0 when none failed.
    int error() const { return error_; }

private:
    bool fail(int error);

    int fd_ = -1;
    bool failed_ = false;
    int error_ = 0;
    std::string target_, temp_;
};

// Copies the regular file src over dst through a safe_file_writer. On
// failure why (when given) names the file that failed, src or dst, and the
// system's reason: "<path>: <reason>".
bool file_copy_replacing(const std::string& src, const std::string& dst, std::string* why = nullptr);

// Removes the temporary files that safe_file_writer made for target and a
// process that no longer runs left behind (killed before its commit or
// abort). The paths that could not be removed go to failures, each as
// "<path>: <reason>".
void file_remove_stale_temps(const std::string& target, std::vector<std::string>* failures);

// Appends the n bytes to the file at path (made when missing), all or none:
// a write cut short (a full disk) is taken back, so that the next append
// starts where this one would have. False with error set when the bytes are
// not there; cut_left then says that a cut part could not be taken back.
bool file_append_whole(const std::string& path, const void* data, std::size_t n, int& error,
                       bool* cut_left = nullptr);

enum class file_delete_result {
    deleted,
    gone,   // nothing is there by that name any more (no such file or folder)
    failed  // it is still there: in use, not ours, read-only, a folder, an I/O error; may pass
};
// Unlinks path; for a failure why (optional) gets the system's reason.
file_delete_result file_delete(const std::string& path, std::string* why = nullptr);

// Reads the whole file at path into out, for files that pages name: only a
// regular file is read. A FIFO, a device or a folder is refused before a byte
// is read (nothing waits on a writer that never comes, nothing reads without
// end), and so is a file of more than max_bytes or a read that takes more
// than max_ms. On failure why holds the reason: the system's text when the
// file cannot be opened or read, else "not a regular file", "larger than N
// bytes" or "read timed out".
enum class file_read_result { ok, failed, refused };
file_read_result file_read_regular(const std::string& path, std::string& out, std::size_t max_bytes, int max_ms,
                                   std::string& why);

// The running executable's full path; empty when it cannot be found.
std::string file_executable_path();
