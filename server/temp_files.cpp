#include "server/temp_files.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/file/instance_lock.h"
#include "platform/registry/registry.h"
#include "platform/tempfile/tempfile.h"
#include "server/log.h"

namespace {

constexpr const char* k_prefix = "pagewell-";

std::mutex g_record_lock;

// Beside the task store, named for the runtime folder as the private folder
// is: one record per server that can run at a time. The store's folder exists
// once the tasks are loaded; without it nothing is recorded, so no fallback is used.
std::string record_path() {
    std::string folder = reg_store_folder();
    if (folder.empty()) return std::string();
    return folder + "/temp-files-" + keyed_name("", instance_lock::runtime_folder()) + ".lst";
}

}  // namespace

// Looked up at each call: the environment decides, and tests change it.
std::string server_temp_folder() { return keyed_private_folder(k_prefix, instance_lock::runtime_folder()); }

server_temp_place server_temp_location() {
    server_temp_place place;
    place.folder = server_temp_folder();
    if (!place.folder.empty()) return place;
    place.fallback = true;
    std::string tmp = temp_folder(), why;
    folder_check check = check_folder_for_our_files(tmp, &why);
    if (check == folder_check::safe) {
        place.folder = tmp;
        return place;
    }
    std::string runtime = instance_lock::runtime_folder();
    if (!folder_private_to_us(runtime)) runtime.clear();
    // Open: another user could unlink or swap our files there.
    if (check == folder_check::open_to_others)
        log_message(IDS_LOG_TEMP_FOLDER_UNSAFE, tmp.c_str(), runtime.c_str());
    else
        log_message(IDS_LOG_TEMP_FOLDER_UNUSABLE, tmp.c_str(), why.c_str(), runtime.c_str());
    place.folder = runtime;
    return place;
}

bool record_fallback_file(const std::string& path) {
    std::lock_guard<std::mutex> g(g_record_lock);
    return temp_record_add(record_path(), path);
}

void forget_fallback_file(const std::string& path) {
    std::lock_guard<std::mutex> g(g_record_lock);
    temp_record_remove(record_path(), path);
}

void remove_server_temp_file(const std::string& path) {
    if (path.empty()) return;
    remove_tree(path);
    forget_fallback_file(path);
}

void clear_server_temp_folder() {
    clear_folder(server_temp_folder());
    std::lock_guard<std::mutex> g(g_record_lock);
    const std::string record = record_path();
    temp_record_clear(record);
    // The record is replaced whole: a server killed meanwhile left the new one half-made beside it.
    std::vector<std::string> failures;
    if (!record.empty()) file_remove_stale_temps(record, &failures);
    for (const std::string& f : failures) log_message(IDS_LOG_TEMP_DELETE, f.c_str());
}
