#include "platform/tempfile/tempfile.h"

#include "platform/file/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

std::string temp_folder() {
    const char* dir = ::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

namespace {

int make_temp_file(const std::string& folder, const std::string& prefix, const std::string& suffix,
                   std::string& path) {
    path.clear();
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string name = folder;
    if (name.back() != '/') name += '/';
    name += prefix + "XXXXXX" + suffix;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // mkostemps creates the file exclusively with mode 0600.
    int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd >= 0) path.assign(buf.data());
    return fd;
}

}  // namespace

bool create_temp_file(const std::string& folder, const std::string& prefix, const std::string& suffix,
                      std::string& path) {
    int fd = make_temp_file(folder, prefix, suffix, path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool temp_file::create(const std::string& folder, const std::string& prefix, const std::string& suffix) {
    close();
    fd_ = make_temp_file(folder, prefix, suffix, path_);
    return fd_ >= 0;
}

bool temp_file::identity(unsigned long long& device, unsigned long long& inode) const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

bool temp_file::write(const std::string& data) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return file_write_all(fd_, data.data(), data.size());
}

bool temp_file::close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

bool folder_safe_for_our_files(const std::string& folder) {
    if (folder.empty()) return false;
    uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    // A link that someone else owns could be aimed elsewhere after the check.
    if (S_ISLNK(st.st_mode) && st.st_uid != me && st.st_uid != 0) return false;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool folder_private_to_us(const std::string& folder) {
    struct stat st {};
    return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string keyed_name(const std::string& prefix, const std::string& key) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char tail[48];
    std::snprintf(tail, sizeof tail, "%u-%016llx", static_cast<unsigned>(::geteuid()),
                  static_cast<unsigned long long>(hash));
    return prefix + tail;
}

std::string keyed_private_folder(const std::string& prefix, const std::string& key) {
    std::string path = temp_folder() + "/" + keyed_name(prefix, key);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    // The name is predictable, so in a shared folder someone else may have
    // made it first: only a real folder of ours, closed to others, is used.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return std::string();
    return path;
}

void clear_folder(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        std::filesystem::remove_all(it->path(), rm);
    }
}
