// The single-instance event: an exclusive lock on a file named after it. The
// kernel drops the lock when the process ends, however it ends.
#pragma once

#include <string>

class instance_lock {
public:
    enum result { acquired, already_held, unavailable };

    instance_lock() = default;
    ~instance_lock() { release(); }
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    // Takes the lock named name in the user's runtime folder.
    result acquire(const char* name) { return acquire_file(lock_path(name)); }
    // Takes the lock on the file at path; unavailable when it cannot be made.
    result acquire_file(const std::string& path);
    // Takes the lock on an existing folder itself: no file is made in it, so a
    // folder the process may only read can be locked too.
    result acquire_folder(const std::string& path);
    void release();
    bool held() const { return fd_ >= 0; }
    // The path and the system's reason when the last acquire was unavailable.
    const std::string& error() const { return error_; }
    // $XDG_RUNTIME_DIR/name, or /tmp/name-<uid> without a runtime folder.
    static std::string lock_path(const char* name);
    // $XDG_RUNTIME_DIR, or empty without one: the lock of a name is one per
    // runtime folder, so the folder tells one server from another.
    static std::string runtime_folder();
    // The process that holds the lock of the file or folder at path, as the
    // system lists it (/proc/locks); 0 when none is found.
    static long holder(const std::string& path);

private:
    result take(int fd, const std::string& path);

    int fd_ = -1;
    std::string error_;
};
