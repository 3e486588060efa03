#include "platform/daemon/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool read_private_file(const std::string& path, std::string& out, std::string& error) {
    out.clear();
    // Without blocking: a FIFO would wait for a writer before the type is
    // known. What is opened is tested below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The mode of the file that is open, not of whatever the name points to later.
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
    } else if (st.st_mode & (S_IRGRP | S_IROTH)) {
        error = path + ": readable by others than its owner";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = path + ": writable by others than its owner";
    } else if (st.st_size > 65536) {
        error = path + ": too large";
    } else {
        ok = true;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = path + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > 65536) {
                error = path + ": too large";
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) out.clear();
    return ok;
}
