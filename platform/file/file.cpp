/*
 * Reads, writes, copies, appends to and deletes files over raw POSIX descriptors, reporting
 * failures as errno values or text. Both writers send sequential data through file_write_all and
 * hold on to the first failure: later writes are refused, and close or commit returns false.
 * safe_file_writer fills a temporary beside the target, which commit renames into place once the
 * data is complete; file_copy_replacing builds on it. The temporary's name carries the process id,
 * from which file_remove_stale_temps tells leftovers of ended processes from files still being
 * written.
 */
#include "platform/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// On false, errno holds the cause and a leading part of the data may already be in the file. With
// n of 0 it succeeds without a system call.
bool file_write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A return of 0 sets no errno, yet callers read errno after a false, so one is supplied.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string file_error_text(int error) { return std::strerror(error); }

std::string file_fault_text(const std::string& path, int error) { return path + ": " + file_error_text(error); }

file_writer::~file_writer() {
    if (fd_ >= 0) ::close(fd_);
}

bool file_writer::open(const std::string& path) {
    // Reopening gives up the file still held and forgets its recorded error.
    if (fd_ >= 0) ::close(fd_);
    failed_ = false;
    error_ = 0;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = errno;
    return fd_ >= 0;
}

bool file_writer::write(const void* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    if (!file_write_all(fd_, data, n)) {
        failed_ = true;
        error_ = errno;
    }
    return !failed_;
}

bool file_writer::close() {
    if (fd_ < 0) return false;
    bool ok = !failed_;
    // A disk that fails late says so only here.
    if (::close(fd_) != 0) {
        // An earlier write error is the root cause, so the close error does not replace it.
        if (ok) error_ = errno;
        ok = false;
    }
    // Given up even when close failed: Linux has released the number by then, and a second close
    // could hit a file another thread just opened.
    fd_ = -1;
    return ok;
}

namespace {
// Shared by every safe_file_writer in the process, so two threads writing the same target get
// different temporary names.
std::atomic<unsigned> g_temp_counter{0};
}

bool safe_file_writer::open(const std::string& target, unsigned mode) {
    // Drops an uncommitted earlier temporary and leaves fd_ at -1, which the loop below needs in
    // order to run.
    abort();
    std::size_t slash = target.find_last_of('/');
    // For "/a/b.txt", dir is "/a/" and name "b.txt", so process 1234 with counter 7 makes
    // "/a/.b.txt.tmp1234.7". Without a slash, dir stays empty and the temporary lands in the
    // working directory.
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A hidden name of our own beside the target, so the rename stays in one file system.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(::getpid()), g_temp_counter.fetch_add(1));
        temp_ = dir + "." + name + suffix;
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        // O_EXCL refuses a name that exists, such as a leftover of an earlier process with the
        // same id; the next counter value may be free. Other errors would only repeat, so they end
        // the loop with errno intact.
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error_ = errno;
        temp_.clear();
        return false;
    }
    target_ = target;
    failed_ = false;
    error_ = 0;
    return true;
}

// Keeps the first error, since later ones tend to be its consequences, and returns false so
// callers can return the call itself.
bool safe_file_writer::fail(int error) {
    if (!failed_) error_ = error;
    failed_ = true;
    return false;
}

bool safe_file_writer::write(const void* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    if (!file_write_all(fd_, data, n)) return fail(errno);
    return true;
}

// pwrite leaves the file position alone, so write() continues where it left off even when calls to
// the two are mixed.
bool safe_file_writer::write_at(std::size_t off, const void* data, std::size_t n) {
    if (fd_ < 0 || failed_) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail(w < 0 ? errno : EIO);
        p += w;
        off += static_cast<std::size_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The order matters: syncing before the rename keeps a crash from leaving the target's name on
// data that never reached the disk. Any failure skips the rename, so the old target stays. Either
// way the writer ends closed.
bool safe_file_writer::commit() {
    if (fd_ < 0) return false;
    if (!failed_ && ::fsync(fd_) != 0) fail(errno);
    if (::close(fd_) != 0) fail(errno);
    fd_ = -1;
    // Comes after close, so that an error reported only there still prevents the replacement.
    if (!failed_ && ::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    // One that cannot be removed now goes at the next start (file_remove_stale_temps).
    if (failed_) ::unlink(temp_.c_str());
    temp_.clear();
    return !failed_;
}

// Does nothing after a commit, whether it succeeded or not, because fd_ is -1 by then.
void safe_file_writer::abort() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
}

// Until the commit, dst keeps its old content. The mode of src is not passed on to the new file,
// and why may be null.
bool file_copy_replacing(const std::string& src, const std::string& dst, std::string* why) {
    auto failed = [why](const std::string& path, int error) {
        if (why) *why = file_fault_text(path, error);
        return false;
    };
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed(src, errno);
    // Closes the source on every return path below.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) return failed(src, errno);
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = src + ": not a regular file";
        return false;
    }
    safe_file_writer out;
    if (!out.open(dst)) return failed(dst, out.error());
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return failed(src, errno);
        }
        if (r == 0) break;
        if (!out.write(buf.data(), static_cast<std::size_t>(r))) return failed(dst, out.error());
    }
    // An empty source reaches this without a write and replaces dst with an empty file.
    if (!out.commit()) return failed(dst, out.error());
    return true;
}

namespace {

// The process id in a temporary name of safe_file_writer's ("<pid>.<n>" after
// the prefix); 0 when the rest is not of that form.
long temp_owner(const char* rest) {
    char* end = nullptr;
    // "1234.7" stops at the dot and yields 1234 once the "7" proves to be digits; "1234", "1234."
    // and "1234.7x" all yield 0.
    long pid = std::strtol(rest, &end, 10);
    if (pid <= 0 || end == rest || *end != '.') return 0;
    const char* n = end + 1;
    if (!*n) return 0;
    for (; *n; ++n)
        if (*n < '0' || *n > '9') return 0;
    return pid;
}

}  // namespace

// Best effort: a directory that cannot be opened is passed over silently, and failures, which may
// be null, receives only failed removals.
void file_remove_stale_temps(const std::string& target, std::vector<std::string>* failures) {
    std::size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    // Must match the names safe_file_writer::open builds, or leftovers would never be found.
    std::string prefix = "." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Names are collected first, so the directory does not change under readdir through our own
    // removals.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        // Signal 0 delivers nothing and only tests for the process. ESRCH alone proves it gone;
        // EPERM, for one, means it runs under another user.
        long pid = temp_owner(e->d_name + prefix.size());
        // A writer that still runs (this process among them) is left alone.
        if (pid == 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : stale) {
        std::string path = slash == std::string::npos ? name : dir + name;
        struct stat st {};
        // lstat does not follow a symbolic link, so a link bearing a matching name is skipped like
        // any other non-regular entry.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // ENOENT means someone else removed it first, which is the result wanted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && failures)
            failures->push_back(file_fault_text(path, errno));
    }
}

// True when all n bytes went out and close succeeded. cut_left, which may be null, becomes true
// only when part of the data stays in the file after a failed write.
bool file_append_whole(const std::string& path, const void* data, std::size_t n, int& error, bool* cut_left) {
    error = 0;
    if (cut_left) *cut_left = false;
    // O_APPEND places each write at the current end, even when other processes append too.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = w < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    if (error && done > 0) {
        // What went out of a cut append ends at the offset now; taken back only
        // while nothing was appended after it, so no other writer loses a byte.
        off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat st {};
        // Say 30 of 50 bytes went out onto a file of 100: end is 130. If the size is still 130,
        // the file is cut back to 100; if it is 140, someone appended since and the piece stays.
        bool taken_back = end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end &&
                          ::ftruncate(fd, end - static_cast<off_t>(done)) == 0;
        if (cut_left) *cut_left = !taken_back;
    }
    if (::close(fd) != 0 && !error) error = errno;
    return error == 0;
}

file_delete_result file_delete(const std::string& path, std::string* why) {
    if (::unlink(path.c_str()) == 0) return file_delete_result::deleted;
    // Saved at once, because strerror may change errno before the cases below are told apart.
    int err = errno;
    // Filled for a name already gone as well as for a failure; left untouched after a deletion.
    if (why) *why = std::strerror(err);
    // Only a name that leads nowhere is gone; anything else may still be there.
    if (err == ENOENT || err == ENOTDIR) return file_delete_result::gone;
    return file_delete_result::failed;
}

std::string file_executable_path() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink adds no terminator, so its count gives the length; an empty string means the link
    // could not be read.
    if (n <= 0) return std::string();
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// failed stands for a system error or lack of memory, refused for a file that breaks a limit:
// wrong type, too large or too slow. out holds data only with ok, and why is empty then.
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
    // Refuses by the reported size before reading; the sign is tested first, as a negative size
    // would turn huge in the cast. A file of exactly max_bytes passes.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) {
        why = too_large;
        return file_read_result::refused;
    }
    // The steady clock keeps changes to the system time from stretching or cutting the limit.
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
            // Tested after each chunk, so it cannot interrupt a read in progress, and a last chunk
            // that arrives late still counts as timed out.
            if (std::chrono::steady_clock::now() > deadline) {
                why = "read timed out";
                out.clear();
                return file_read_result::refused;
            }
        }
    } catch (const std::bad_alloc&) {
        // Reserving or growing the buffers may throw; the caller gets an ordinary failure instead,
        // and guard still closes the file.
        why = std::strerror(ENOMEM);
        out.clear();
        return file_read_result::failed;
    }
    return file_read_result::ok;
}
