// The project file and the project reader's servers.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/api/qv_interfaces.h"

struct qv_channel_def {
    int number = 0;
    std::string name;
    int type = 0;
    std::string unit;
    std::string code;                    // for every attribute without one of its own
    std::map<int, std::string> codes;    // per attribute
    std::map<int, std::string> attrs;    // the channel's attribute names
};

struct qv_object_def {
    int number = 0;
    std::string name;
    std::vector<qv_channel_def> channels;
    std::unordered_map<int, std::size_t> channel_index;  // number -> position in channels
};

struct qv_node_def {
    bool defined = false;
    int number = 0;
    std::string name;
    std::string host;
    std::string data_folder;             // absolute
    std::vector<qv_object_def> objects;
    std::unordered_map<int, std::size_t> object_index;   // number -> position in objects
};

struct qv_project_model {
    std::string path;
    std::map<int, std::string> attributes;   // the project's attribute directory
    std::vector<qv_node_def> nodes;          // index = node number
};

// A project file is read only when it is a regular file of at most this many
// bytes, read within this many milliseconds.
constexpr std::size_t qv_project_max_bytes = 64u << 20;
constexpr int qv_project_max_ms = 10000;

// False with "line N: why" on the first malformed line (a NUL byte anywhere in
// a line is one: it would cut a name), or with why the file could not be read
// (the system's reason, "not a regular file", ...); the error never repeats
// the path. Linear in the size of the file.
bool qv_parse_project(const std::string& path, qv_project_model& model, std::string& error);

// A new project reader (count 1).
IqvProject* qv_new_project();
// The project that one of our readers has loaded; null for none or another reader.
std::shared_ptr<const qv_project_model> qv_loaded_model(IUnknown* project);

// How the project reader lets the user choose a project file (the user
// interface installs it): true with the chosen path. Without one, browsing
// is not available.
using qv_project_browser = std::function<bool(const std::string& current, std::string& chosen)>;
qv_project_browser& qv_project_browser_hook();
void qv_set_project_browser(qv_project_browser browser);
