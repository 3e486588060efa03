/*
 * Makes temporary files and private folders, judges whether a folder suits them, and keeps a
 * record on disk from which a later process removes leftovers. Both ways of making a file share
 * one helper and differ in whether the descriptor stays open. The record calls work on the whole
 * list: they read it, change it and write it back, and writing an empty list deletes the record.
 * Device and inode tie a recorded path to the file it named at the time.
 */
#include "platform/tempfile/tempfile.h"

#include "platform/file/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

std::string temp_folder() {
    const char* dir = ::getenv("TMPDIR");
    // At least one character is kept when trailing slashes are cut: "/tmp//" gives "/tmp", while
    // "/" stays "/".
    std::string folder = dir && *dir ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

namespace {

int make_temp_file(const std::string& folder, const std::string& prefix, const std::string& suffix,
                   std::string& path) {
    // Cleared before anything can fail, so a caller never sees the path of an earlier file after a
    // failure.
    path.clear();
    // Has to come before name.back(), which is undefined on an empty string.
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string name = folder;
    if (name.back() != '/') name += '/';
    name += prefix + "XXXXXX" + suffix;
    // mkostemps overwrites the six X in place, so it needs a writable buffer ending in NUL. The
    // suffix length tells it where the X end: 4 for ".txt".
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
    // Lets one object be used again: the earlier descriptor is closed, but the earlier file stays
    // on disk.
    close();
    fd_ = make_temp_file(folder, prefix, suffix, path_);
    return fd_ >= 0;
}

bool temp_file::identity(unsigned long long& device, unsigned long long& inode) const {
    struct stat st {};
    // Asks the descriptor and not the path, so the answer holds for the file that was made even if
    // its name now leads elsewhere. After close there is no answer.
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
    // A second close, such as the destructor's after an explicit one, does nothing and counts as
    // success.
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Reset whatever close answered, since the number may soon belong to another file and must not
    // be closed again.
    fd_ = -1;
    return rc == 0;
}

folder_check check_folder_for_our_files(const std::string& folder, std::string* reason) {
    auto unusable = [reason](const std::string& why) {
        if (reason) *reason = why;
        return folder_check::unusable;
    };
    if (reason) reason->clear();
    if (folder.empty()) return unusable(std::strerror(ENOENT));
    uid_t me = ::geteuid();
    struct stat st {};
    // lstat looks at the name itself, so a link can be judged by its owner; the stat further down
    // then follows it to the folder.
    if (::lstat(folder.c_str(), &st) != 0) return unusable(std::strerror(errno));
    // A link that someone else owns could be aimed elsewhere after the check.
    if (S_ISLNK(st.st_mode) && st.st_uid != me && st.st_uid != 0) return unusable("a link of another user's");
    if (::stat(folder.c_str(), &st) != 0) return unusable(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return unusable(std::strerror(ENOTDIR));
    if (st.st_uid != me && st.st_uid != 0) return unusable("owned by another user");
    // Mode 0755 passes because group and others cannot write, and 1777 passes through its sticky
    // bit; 0775 has group write without it and ends as open_to_others.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return folder_check::safe;
    return folder_check::open_to_others;
}

bool folder_safe_for_our_files(const std::string& folder) {
    return check_folder_for_our_files(folder, nullptr) == folder_check::safe;
}

bool folder_private_to_us(const std::string& folder) {
    struct stat st {};
    // lstat does not follow links, so even a link to a private folder fails here. The mask 077
    // covers all group and other rights: 0700 passes, 0750 leaves 050 and fails.
    return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string keyed_name(const std::string& prefix, const std::string& key) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    // Unsigned, so that a byte above 127 is not sign-extended and does not flip the upper bits of
    // the hash. Changing the hash would lose the folders made under the old names.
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
    // An existing name is no failure, because it is usually the folder of an earlier run; the
    // checks that follow decide whether it may be used.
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
    // An error while listing ends the loop, but a failed removal goes into its own code, so the
    // remaining entries still get their turn.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        std::filesystem::remove_all(it->path(), rm);
    }
}

namespace {

struct recorded_file {
    unsigned long long device = 0, inode = 0;
    std::string path;
};

// Read only when it is a regular file of ours that nobody else may change:
// the start deletes what it names.
std::vector<recorded_file> read_record(const std::string& path) {
    std::vector<recorded_file> out;
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0)
        return out;
    std::string text, why;
    if (file_read_regular(path, text, 1 << 20, 5000, why) != file_read_result::ok) return out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        recorded_file f;
        std::istringstream fields(line);
        // For "2049 131 /tmp/a b" the two numbers are read, get takes the one blank after them,
        // and the rest of the line is the path with its own blanks kept. A line of another form is
        // skipped.
        if (!(fields >> f.device >> f.inode) || fields.get() != ' ') continue;
        std::getline(fields, f.path);
        // A relative path would depend on the working folder of the process that cleans up, so it
        // is dropped.
        if (!f.path.empty() && f.path[0] == '/') out.push_back(std::move(f));
    }
    return out;
}

bool write_record(const std::string& path, const std::vector<recorded_file>& files) {
    if (path.empty()) return false;
    if (files.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string text;
    for (const auto& f : files) text += std::to_string(f.device) + " " + std::to_string(f.inode) + " " + f.path + "\n";
    // Mode 0600 meets the test in read_record, which ignores a record that group or others may
    // write.
    safe_file_writer w;
    return w.open(path, 0600) && w.write(text.data(), text.size()) && w.commit();
}

// A recorded name is removed only while it is the same file or folder of ours
// and no link: a name reused by anyone since is left alone.
void remove_recorded(const recorded_file& f) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || st.st_dev != f.device ||
        st.st_ino != f.inode || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return;
    std::error_code ec;
    std::filesystem::remove_all(f.path, ec);
}

}  // namespace

bool temp_record_add(const std::string& record, const std::string& path) {
    struct stat st {};
    // A line break in the path would split its entry into two lines of the record.
    if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos || ::lstat(path.c_str(), &st) != 0)
        return false;
    std::vector<recorded_file> files = read_record(record);
    files.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), path});
    return write_record(record, files);
}

void temp_record_remove(const std::string& record, const std::string& path) {
    std::vector<recorded_file> files = read_record(record), kept;
    for (auto& f : files)
        if (f.path != path) kept.push_back(std::move(f));
    // Written only when an entry was dropped. A record that read_record refused counts as empty on
    // both sides and so stays untouched.
    if (kept.size() != files.size()) write_record(record, kept);
}

void temp_record_clear(const std::string& record) {
    std::vector<recorded_file> files = read_record(record);
    for (const auto& f : files) remove_recorded(f);
    // A record that was not believed stays for its owner to see.
    if (!files.empty()) write_record(record, {});
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}
