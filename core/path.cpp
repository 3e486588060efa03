/*
 * Cuts and joins paths by scanning their text. The name and folder functions measure the root
 * first, then walk backwards from the end and stop at it: last_component finds where the final
 * name starts and ends, and folder_end finds where its folder stops. path_split and
 * path_dir_length take the same two steps, so their results agree.
 */
#include "core/path.h"

#include <cstring>

namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t measure(const char* path, std::ptrdiff_t len) noexcept {
    return len < 0 ? std::strlen(path) : static_cast<std::size_t>(len);
}

// Start and end (trailing separators dropped) of the last component of path[0, n).
void last_component(const char* p, std::size_t n, std::size_t& start, std::size_t& end) noexcept {
    std::size_t root = path_root_length(p, n);
    end = n;
    while (end > root && path_is_separator(p[end - 1])) --end;
    // For "/a/b//" the root is 1, end drops from 6 to 4 and start from 4 to 3, which gives "b".
    // With nothing after the root, start stays equal to end, and path_split tests for that.
    start = end;
    while (start > root && !path_is_separator(p[start - 1])) --start;
}

// Where the folder of a path ends, given the start of its last component.
std::size_t folder_end(const char* p, std::size_t n, std::size_t start) noexcept {
    std::size_t root = path_root_length(p, n);
    // A name right after the root leaves the root whole: "/b" keeps "/".
    std::size_t e = start;
    while (e > root && path_is_separator(p[e - 1])) --e;
    return e;
}

}  // namespace

std::size_t path_root_length(const char* p, std::size_t n) noexcept {
    if (!p || n == 0) return 0;
    if (path_is_separator(p[0])) {
        if (n >= 2 && path_is_separator(p[1])) {
            // \\server\share\ : server and share name with the separator after each
            std::size_t i = 2;
            while (i < n && !path_is_separator(p[i])) ++i;
            // A prefix that ends inside the server or share name is all root, so path_split
            // refuses it.
            if (i >= n) return n;
            ++i;
            while (i < n && !path_is_separator(p[i])) ++i;
            if (i >= n) return n;
            return i + 1;
        }
        return 1;
    }
    if (n >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return (n >= 3 && path_is_separator(p[2])) ? 3 : 2;
    return 0;
}

std::size_t path_root_length(const char* path) noexcept {
    return path ? path_root_length(path, std::strlen(path)) : 0;
}

void path_append(std::string& path, const char* name) {
    if (!name || !*name) return;
    if (!path.empty() && !path_is_separator(path.back())) path.push_back('/');
    path.append(name);
}

const char* path_file_name(const char* path, std::ptrdiff_t len, std::size_t* out_len) noexcept {
    if (!path) {
        if (out_len) *out_len = 0;
        return nullptr;
    }
    std::size_t start, end;
    last_component(path, measure(path, len), start, end);
    if (out_len) *out_len = end - start;
    return path + start;
}

bool path_split(std::string& path, std::string& name) {
    name.clear();
    const char* p = path.c_str();
    std::size_t n = path.size();
    if (n <= path_root_length(p, n)) return false;
    std::size_t start, end;
    last_component(p, n, start, end);
    if (end == start) return false;
    // p points into path, so the name must be copied out before path is cut. "/a/b/" gives "b" and
    // leaves "/a".
    name.assign(p + start, end - start);
    path.resize(folder_end(p, n, start));
    return true;
}

std::size_t path_dir_length(const char* path) noexcept {
    if (!path) return 0;
    std::size_t n = std::strlen(path);
    if (n <= path_root_length(path, n)) return n;
    std::size_t start, end;
    last_component(path, n, start, end);
    if (end == start) return n;
    return folder_end(path, n, start);
}

const char* path_extension(const char* path, std::ptrdiff_t len) noexcept {
    if (!path) return nullptr;
    std::size_t n = measure(path, len);
    while (n > 0) {
        char c = path[n - 1];
        if (path_is_separator(c)) return nullptr;
        if (c == '.') return path + n - 1;
        --n;
    }
    return nullptr;
}

void path_split_name_ext(const char* path, std::string* dir, std::string* name, std::string* ext) {
    // The outputs are emptied before path is read, so path must not point into them.
    if (dir) dir->clear();
    if (name) name->clear();
    if (ext) ext->clear();
    if (!path) return;
    std::size_t n = std::strlen(path);
    const char* fn = path_file_name(path, static_cast<std::ptrdiff_t>(n));
    if (dir) dir->assign(path, fn);
    if (!ext) {
        if (name) name->assign(fn, path + n);
        return;
    }
    const char* dot = path_extension(path, static_cast<std::ptrdiff_t>(n));
    // A dot can lie before fn when it belongs to the root: in "\\srv\a.b" the whole text is root
    // and fn is its end, so no extension is reported.
    if (dot && dot >= fn) {
        if (name) name->assign(fn, dot);
        ext->assign(dot, path + n);
    } else if (name) {
        name->assign(fn, path + n);
    }
}

std::string path_to_native(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}
