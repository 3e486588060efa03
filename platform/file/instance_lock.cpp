/*
 * Holds one exclusive flock per object, and looks up in the system's lock table which process
 * holds a given path. Both acquire calls first drop the lock the object has, open the path in
 * their own way and pass the descriptor to one shared routine. That routine keeps the descriptor
 * in fd_ or closes it, so an open fd_ means the lock is held.
 */
#include "platform/file/instance_lock.h"

#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

std::string instance_lock::runtime_folder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir && *dir ? std::string(dir) : std::string();
}

std::string instance_lock::lock_path(const char* name) {
    std::string dir = runtime_folder();
    if (!dir.empty()) return dir + "/" + name;
    // The user id keeps the locks of different users apart in the shared folder.
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

instance_lock::result instance_lock::take(int fd, const std::string& path) {
    if (fd < 0) {
        error_ = file_fault_text(path, errno);
        return unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return already_held;
        error_ = file_fault_text(path, err);
        return unavailable;
    }
    fd_ = fd;
    return acquired;
}

instance_lock::result instance_lock::acquire_file(const std::string& path) {
    release();
    // Not followed through a link: in a shared folder another user could aim it elsewhere.
    return take(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), path);
}

instance_lock::result instance_lock::acquire_folder(const std::string& path) {
    release();
    return take(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
}

void instance_lock::release() {
    error_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

long instance_lock::holder(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->".
    char id[64];
    // The spaces at both ends keep inode 123 from matching 1234.
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::size_t at = line.find(id);
        if (at == std::string::npos || line.find(" FLOCK ") == std::string::npos || line.find("->") != std::string::npos)
            continue;
        // id begins with the space after the pid, so the space before that one precedes the pid:
        // 4242 in the sample line.
        std::size_t start = line.rfind(' ', at - 1);
        if (start == std::string::npos) continue;
        long pid = std::strtol(line.c_str() + start + 1, nullptr, 10);
        if (pid > 0) return pid;
    }
    return 0;
}
