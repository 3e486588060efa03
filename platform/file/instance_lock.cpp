#include "platform/file/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string instance_lock::runtime_folder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir && *dir ? std::string(dir) : std::string();
}

std::string instance_lock::lock_path(const char* name) {
    std::string dir = runtime_folder();
    if (!dir.empty()) return dir + "/" + name;
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

instance_lock::result instance_lock::acquire_file(const std::string& path) {
    release();
    // Not followed through a link: in a shared folder another user could aim it elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? already_held : unavailable;
    }
    fd_ = fd;
    return acquired;
}

void instance_lock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
