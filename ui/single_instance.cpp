/*
 * Holds an exclusive flock on a per-user file for as long as fd_ stays open, so a second process
 * asking for the same name is told at once that it is held.
 */
#include "ui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string single_instance_lock::lock_path(const char* name) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir && *dir) return std::string(dir) + "/" + name;
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

single_instance_lock::result single_instance_lock::acquire(const char* name) {
    release();
    std::string path = lock_path(name);
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, and with it the
    // lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? already_held : unavailable;
    }
    fd_ = fd;
    return acquired;
}

void single_instance_lock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
