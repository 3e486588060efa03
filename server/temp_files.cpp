#include "server/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/file/file.h"
#include "platform/file/instance_lock.h"
#include "platform/registry/registry.h"
#include "platform/tempfile/tempfile.h"
#include "server/log.h"

namespace {

constexpr const char* k_prefix = "pagewell-";

struct recorded_file {
    unsigned long long device = 0, inode = 0;
    std::string path;
};

std::mutex g_record_lock;

// Beside the task store, named for the runtime folder as the private folder
// is: one record per server that can run at a time.
std::string record_path() {
    std::string folder = reg_store_folder();
    if (folder.empty()) return std::string();
    ::mkdir(folder.c_str(), 0700);
    return folder + "/temp-files-" + keyed_name("", instance_lock::runtime_folder()) + ".lst";
}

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
        if (!(fields >> f.device >> f.inode) || fields.get() != ' ') continue;
        std::getline(fields, f.path);
        if (!f.path.empty() && f.path[0] == '/') out.push_back(std::move(f));
    }
    return out;
}

bool write_record(const std::string& path, const std::vector<recorded_file>& files) {
    if (path.empty()) return false;
    if (files.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string text;
    for (const auto& f : files) text += std::to_string(f.device) + " " + std::to_string(f.inode) + " " + f.path + "\n";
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

// Looked up at each call: the environment decides, and tests change it.
std::string server_temp_folder() { return keyed_private_folder(k_prefix, instance_lock::runtime_folder()); }

server_temp_place server_temp_location() {
    server_temp_place place;
    place.folder = server_temp_folder();
    if (!place.folder.empty()) return place;
    place.fallback = true;
    std::string tmp = temp_folder();
    if (folder_safe_for_our_files(tmp)) {
        place.folder = tmp;
        return place;
    }
    // Another user could unlink or swap our files there.
    std::string runtime = instance_lock::runtime_folder();
    if (!folder_private_to_us(runtime)) runtime.clear();
    log_message(IDS_LOG_TEMP_FOLDER_UNSAFE, tmp.c_str(), runtime.c_str());
    place.folder = runtime;
    return place;
}

bool record_fallback_file(const std::string& path) {
    struct stat st {};
    if (path.find('\n') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> g(g_record_lock);
    std::string record = record_path();
    std::vector<recorded_file> files = read_record(record);
    files.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), path});
    return write_record(record, files);
}

void forget_fallback_file(const std::string& path) {
    std::lock_guard<std::mutex> g(g_record_lock);
    std::string record = record_path();
    std::vector<recorded_file> files = read_record(record), kept;
    for (auto& f : files)
        if (f.path != path) kept.push_back(std::move(f));
    if (kept.size() != files.size()) write_record(record, kept);
}

void remove_server_temp_file(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    forget_fallback_file(path);
}

void clear_server_temp_folder() {
    clear_folder(server_temp_folder());
    std::lock_guard<std::mutex> g(g_record_lock);
    std::string record = record_path();
    for (const auto& f : read_record(record)) remove_recorded(f);
    write_record(record, {});
}
