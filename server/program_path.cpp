/*
 * Finds the program's folder and builds paths in it, from PAGEWELL_HOME or the executable's own
 * location. The environment is read again on each call.
 */
#include "server/program_path.h"

#include <cstdlib>
#include <filesystem>

#include "platform/file/file.h"

std::string program_folder() {
    std::string dir;
    if (const char* home = std::getenv("PAGEWELL_HOME"); home && *home) {
        dir = home;
    } else {
        dir = file_executable_path();
        if (dir.empty()) return std::string();
        std::size_t slash = dir.find_last_of('/');
        // Cuts the file name off: "/opt/app/server" becomes "/opt/app", and the slash is put back
        // below.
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

std::string program_tool_path(const char* name) {
    auto is_file = [](const std::string& p) {
        std::error_code ec;
        return !p.empty() && std::filesystem::is_regular_file(p, ec);
    };
    std::string exe = file_executable_path();
    std::size_t slash = exe.find_last_of('/');
    if (slash != std::string::npos) {
        std::string beside = exe.substr(0, slash + 1) + name;
        if (is_file(beside)) return beside;
    }
    // This path is returned untested, so the caller may get the name of a file that does not
    // exist.
    return program_file_path(name);
}
