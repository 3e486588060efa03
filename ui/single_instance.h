// The single-instance event: an exclusive lock on a file named after it in the
// user's runtime folder. The kernel drops the lock when the process ends.
#pragma once

#include <string>

class single_instance_lock {
public:
    enum result { acquired, already_held, unavailable };

    single_instance_lock() = default;
    ~single_instance_lock() { release(); }
    single_instance_lock(const single_instance_lock&) = delete;
    single_instance_lock& operator=(const single_instance_lock&) = delete;

    // Takes the lock named name; unavailable when the file cannot be made.
    result acquire(const char* name);
    void release();
    bool held() const { return fd_ >= 0; }
    // $XDG_RUNTIME_DIR/name, or /tmp/name-<uid> without a runtime folder.
    static std::string lock_path(const char* name);

private:
    int fd_ = -1;
};
