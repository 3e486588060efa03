// Processes a template file and writes its page through the program's own
// generate step and run factory, as a task run does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/page_generation.h"

enum : int {
    render_written = 0,
    render_processing_failed = 1,
    render_writing_failed = 2,
};

using render_request = qvdoc_page_request;

struct render_result {
    int status = render_processing_failed;
    std::string page;                         // the page's file name
    std::vector<std::string> produced_files;  // extra files, in the order named
    // The project the template names could not be loaded: no page was
    // written, as a task run writes none.
    bool project_failed = false;
    std::string project_path;                 // the PRJ of the DOC directive
    std::string project_error;                // the project reader's reason when project_failed
    // Hosts of the runtime nodes that failed during the write ("(local)" for this computer).
    std::vector<std::string> failed_nodes;
    // What the runtime said of a node ("HOST: text"), failed or not.
    std::vector<std::string> node_messages;
    // When nothing was written: the file and the reason ("FILE: reason").
    std::string failure;
    // What the processor said of the template and its page, a line each, as
    // the daily log gets them after "Template FILE: ".
    std::vector<std::string> messages;
};

// The page reads the runtime of the project that its DOC directive names (PRJ,
// as named), through the class registry: the stand-in's servers are registered.
render_result render_template(const render_request& request);

// A template of one paragraph per expression, its DOC directive naming the
// project, vars (VAR directive lines) in its HEAD.
std::string expressions_template(const std::string& project, const std::vector<std::string>& exprs,
                                 const std::string& vars = "");
// Writes expressions_template(project, exprs, vars) as FOLDER/page.html and
// renders it into FOLDER as OUT.html at run time 2026-03-01 12:00 UTC, as a
// task run of that time would; page (when given) gets the page written.
render_result render_expressions(const std::string& folder, const std::string& project, const std::vector<std::string>& exprs,
                                 const std::string& vars = "", std::string* page = nullptr);
// The paragraphs of a written page, in order.
std::vector<std::string> page_paragraphs(const std::string& page);
