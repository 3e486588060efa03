/*
 * Creates, empties and deletes one private folder; path_ is set only while the object owns one,
 * and errors from deleting are ignored.
 */
#include "platform/browser/temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

bool private_temp_folder::create(const char* prefix, const std::string& parent) {
    // One object owns one folder, so an earlier one goes first.
    remove();
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = !parent.empty() ? parent : (base && *base) ? base : "/tmp";
    if (tmpl.back() != '/') tmpl.push_back('/');
    tmpl += prefix ? prefix : "";
    tmpl += "XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return false;
    path_ = buf.data();
    return true;
}

void private_temp_folder::clear() {
    if (path_.empty()) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        std::filesystem::remove_all(it->path(), rm);
    }
}

void private_temp_folder::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}
