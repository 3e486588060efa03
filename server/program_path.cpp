#include "server/program_path.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string program_folder() {
    std::string dir;
    if (const char* home = std::getenv("PAGEWELL_HOME"); home && *home) {
        dir = home;
    } else {
        std::vector<char> buf(4096);
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
        if (n <= 0) return std::string();
        dir.assign(buf.data(), static_cast<std::size_t>(n));
        std::size_t slash = dir.find_last_of('/');
        dir.resize(slash == std::string::npos ? 0 : slash);
    }
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

std::string program_file_path(const char* name) {
    std::string p = program_folder();
    if (name) p += name;
    return p;
}
