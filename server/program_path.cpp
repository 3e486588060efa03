#include "server/program_path.h"

#include <cstdlib>

#include "platform/file/file.h"

std::string program_folder() {
    std::string dir;
    if (const char* home = std::getenv("PAGEWELL_HOME"); home && *home) {
        dir = home;
    } else {
        dir = file_executable_path();
        if (dir.empty()) return std::string();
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
