// A small tmpfs of the test's own on a folder of its temporary tree, for a
// full or read-only disk; unmounted at the end. Where the test may not mount,
// mounted() is false and why() says the reason.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

class small_disk {
public:
    small_disk(const std::string& folder, std::size_t size, bool read_only = false)
        : folder_(folder), options_("size=" + std::to_string(size) + ",mode=0700") {
        std::filesystem::create_directories(folder);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options_.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~small_disk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Takes all free space but about leave bytes with a file of its own.
    bool fill(std::size_t leave) {
        struct statvfs st {};
        if (::statvfs(folder_.c_str(), &st) != 0) return false;
        std::uint64_t free = std::uint64_t(st.f_bavail) * st.f_frsize;
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        bool ok = free <= leave || ::posix_fallocate(fd, 0, static_cast<off_t>(free - leave)) == 0;
        ::close(fd);
        return ok;
    }
    void free_space() { std::filesystem::remove(filler()); }
    // Read-only or writable again; files open for writing keep it writable.
    bool remount(bool read_only) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), options_.c_str()) == 0;
    }

private:
    std::string filler() const { return folder_ + "/filler"; }

    std::string folder_, options_, why_;
    bool mounted_ = false;
};
