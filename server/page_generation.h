// The steps that make one page, shared by a task run and the render tool, so
// that the page the tests check is the page a task writes: read and process the
// template, write the page through the runtime the template names, name the
// nodes that failed. The task run holds its lock between the steps, never in them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/rc.h"
#include "server/task_objects.h"

// One page to write: the template it comes from (relative file names in the
// page start at its folder), where it goes and the run's time.
struct qvdoc_page_request {
    std::string template_path;
    std::string output_folder;
    std::string base_name;   // without extension
    std::string extension;   // with its dot, or empty
    std::int32_t run_time = 0;  // seconds since 1970
    // Told each extra file's name before the file is made; may be empty.
    std::function<void(const std::string& name)> before_file;
};

// The files of a page that the system failed to write, each "<path>: <reason>".
struct qvdoc_write_faults {
    std::string page;                 // empty: none, or no reason of the system's
    std::vector<std::string> images;  // the extra files the page shows an error text for
};

// A processor of the factory's with the template file (a text file) processed;
// null when none can be made or the file cannot be read or used. Reading is
// part of the run: one that passes the run's time or memory limit meanwhile
// gives null too, limit_reason (when given) then saying which limit stopped it.
// A file the system cannot read gives its reason in read_error (when given).
rc_ptr<qvdoc_processor> qvdoc_load_template(qvdoc_run_factory* factory, const std::string& template_path,
                                            std::string* limit_reason = nullptr, std::string* read_error = nullptr);

// Writes the page and its extra files, appending the extra files' names to
// produced; runtime is null when the template names no project. The run's
// limits (its scope's, qvdoc_current_run_limits) hold while the page is
// written: a run past one fails, leaves nothing of the page behind and, when
// limit_reason is given, says which limit stopped it there. What the system
// failed to write goes to faults, when given.
bool qvdoc_write_page(qvdoc_processor& processor, qvdoc_runtime_source* runtime, const qvdoc_page_request& page,
                      std::vector<std::string>& produced, std::string* limit_reason = nullptr,
                      qvdoc_write_faults* faults = nullptr);

// Hosts of the nodes that failed, "(local)" for this computer's.
std::vector<std::string> qvdoc_failed_node_hosts(const qvdoc_runtime_source& runtime);
