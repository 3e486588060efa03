#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

bool file_write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

file_writer::~file_writer() {
    if (fd_ >= 0) ::close(fd_);
}

bool file_writer::open(const std::string& path) {
    if (fd_ >= 0) ::close(fd_);
    failed_ = false;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool file_writer::write(const void* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    if (!file_write_all(fd_, data, n)) failed_ = true;
    return !failed_;
}

bool file_writer::close() {
    if (fd_ < 0) return false;
    bool ok = !failed_;
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
}

namespace {
std::atomic<unsigned> g_temp_counter{0};
}

bool safe_file_writer::open(const std::string& target, unsigned mode) {
    abort();
    std::size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A hidden name of our own beside the target, so the rename stays in one file system.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(::getpid()), g_temp_counter.fetch_add(1));
        temp_ = dir + "." + name + suffix;
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        temp_.clear();
        return false;
    }
    target_ = target;
    failed_ = false;
    return true;
}

bool safe_file_writer::write(const void* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    if (!file_write_all(fd_, data, n)) failed_ = true;
    return !failed_;
}

bool safe_file_writer::write_at(std::size_t off, const void* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            failed_ = true;
            return false;
        }
        p += w;
        off += static_cast<std::size_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool safe_file_writer::commit() {
    if (fd_ < 0) return false;
    bool ok = !failed_ && ::fsync(fd_) == 0;
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temp_.c_str());
    temp_.clear();
    return ok;
}

void safe_file_writer::abort() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
}

bool file_copy_replacing(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    safe_file_writer out;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || !out.open(dst)) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!out.write(buf.data(), static_cast<std::size_t>(r))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok && out.commit();
}

file_delete_result file_delete(const std::string& path, std::string* why) {
    if (::unlink(path.c_str()) == 0) return file_delete_result::deleted;
    int err = errno;
    if (why) *why = std::strerror(err);
    // Only a name that leads nowhere is gone; anything else may still be there.
    if (err == ENOENT || err == ENOTDIR) return file_delete_result::gone;
    return file_delete_result::failed;
}

std::string file_executable_path() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::string();
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

file_read_result file_read_regular(const std::string& path, std::string& out, std::size_t max_bytes, int max_ms,
                                   std::string& why) {
    out.clear();
    why.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return file_read_result::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return file_read_result::refused;
    }
    // Without blocking, should something else have taken the name meanwhile:
    // what was opened is tested again below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return file_read_result::failed;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return file_read_result::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return file_read_result::refused;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
        why = too_large;
        return file_read_result::refused;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    try {
        out.reserve(static_cast<std::size_t>(st.st_size));
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                why = std::strerror(errno);
                out.clear();
                return file_read_result::failed;
            }
            if (n == 0) break;
            // The file may grow while it is read.
            if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
                why = too_large;
                out.clear();
                return file_read_result::refused;
            }
            out.append(buf.data(), static_cast<std::size_t>(n));
            if (std::chrono::steady_clock::now() > deadline) {
                why = "read timed out";
                out.clear();
                return file_read_result::refused;
            }
        }
    } catch (const std::bad_alloc&) {
        why = std::strerror(ENOMEM);
        out.clear();
        return file_read_result::failed;
    }
    return file_read_result::ok;
}
