// Processes a template file and writes its page, as a task run does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : int {
    render_written = 0,
    render_processing_failed = 1,
    render_writing_failed = 2,
};

struct render_request {
    std::string template_path;
    std::string output_folder;
    std::string base_name;
    std::string extension;  // with its dot
    std::int32_t run_time = 0;
};

struct render_result {
    int status = render_processing_failed;
    std::string page;                         // the page's file name
    std::vector<std::string> produced_files;  // extra files, in the order named
};

render_result render_template(const render_request& request);
