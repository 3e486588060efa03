#include "platform/daemon/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string larger_than(std::size_t max_bytes) { return "larger than " + std::to_string(max_bytes) + " bytes"; }

// Why the file that is open may not be trusted; empty when it may.
std::string distrust(const struct stat& st, owned_file_kind kind, std::size_t max_bytes) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "owned by user " + std::to_string(st.st_uid) + ", neither this process's user nor root";
    if (kind == owned_file_kind::secret && (st.st_mode & (S_IRGRP | S_IROTH))) return "readable by others than its owner";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others than its owner";
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) return larger_than(max_bytes);
    return {};
}

}  // namespace

bool read_owned_file(const std::string& path, owned_file_kind kind, std::size_t max_bytes, std::string& out, std::string& why) {
    out.clear();
    why.clear();
    // Without blocking: a FIFO would wait for a writer before the type is
    // known. What is opened is tested below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // The owner and mode of the file that is open, not of whatever the name points to later.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else {
        why = distrust(st, kind, max_bytes);
    }
    if (why.empty()) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > max_bytes) {
                why = larger_than(max_bytes);
                break;
            }
        }
    }
    ::close(fd);
    if (!why.empty()) out.clear();
    return why.empty();
}

bool read_private_file(const std::string& path, std::string& out, std::string& error) {
    std::string why;
    if (read_owned_file(path, owned_file_kind::secret, 65536, out, why)) return true;
    error = path + ": " + why;
    return false;
}
