#include "tests/tools/render_lib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "server/page_generation.h"
#include "server/run_factory.h"
#include "server/run_limits.h"
#include "template/htdoc_processor.h"
#include "tests/support/files.h"

namespace {

// Why a template file gave no processed template.
std::string template_failure(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (!std::ifstream(path, std::ios::binary)) return std::strerror(errno);
    return "the template could not be parsed";
}

// Why the page (or one of its files) could not be written into folder.
std::string write_failure(const std::string& folder, const std::string& page, int error) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder + ": not a folder";
    if (::access(folder.c_str(), W_OK) != 0) return folder + ": " + std::strerror(errno);
    return folder + "/" + page + ": " + (error ? std::strerror(error) : "the page or one of its files could not be written");
}

}  // namespace

render_result render_template(const render_request& request) {
    // The budgets of a task run.
    const qvdoc_run_scope budgets;
    render_result r;
    install_pagewell_run_factory();
    qvdoc_run_factory* factory = qvdoc_default_run_factory();
    // Declared before the processor, so the processor goes first.
    std::unique_ptr<qvdoc_runtime_source> runtime;
    std::string limit_reason;
    rc_ptr<qvdoc_processor> processor = qvdoc_load_template(factory, request.template_path, &limit_reason);
    if (!processor) {
        // A run stopped by a limit fails as it does when the page is written.
        if (!limit_reason.empty()) {
            r.status = render_writing_failed;
            r.failure = request.template_path + ": " + limit_reason;
            return r;
        }
        r.failure = request.template_path + ": " + template_failure(request.template_path);
        return r;
    }

    // As a task run does: the project as the template names it, failed nodes
    // tried again; without it no page.
    r.project_path = processor->project_path();
    if (!r.project_path.empty()) {
        runtime = factory->make_runtime_source();
        if (runtime && runtime->load(r.project_path)) {
            runtime->reset_failed_nodes();
        } else {
            if (runtime) r.project_error = runtime->load_error();
            runtime.reset();
            r.project_failed = true;
            r.failure = request.template_path + ": no page written: its project could not be read";
            r.messages = processor->take_messages();
            return r;
        }
    }

    make_output_name(request.base_name.c_str(), 0, request.extension.c_str(), r.page);
    errno = 0;
    r.status = qvdoc_write_page(*processor, runtime.get(), request, r.produced_files, &limit_reason) ? render_written
                                                                                                    : render_writing_failed;
    if (r.status == render_writing_failed)
        r.failure = limit_reason.empty() ? write_failure(request.output_folder, r.page, errno)
                                         : request.template_path + ": " + limit_reason;
    r.messages = processor->take_messages();
    if (r.status == render_written && runtime) {
        r.failed_nodes = qvdoc_failed_node_hosts(*runtime);
        for (int i = 0; i < runtime->node_count(); ++i) {
            std::string message = runtime->node_message(i);
            if (message.empty()) continue;
            std::string host = runtime->node_host(i);
            r.node_messages.push_back((host.empty() ? "(local)" : host) + ": " + message);
        }
    }
    return r;
}

std::string expressions_template(const std::string& project, const std::vector<std::string>& exprs,
                                 const std::string& vars) {
    std::string t = "<HTML>\n<HEAD>\n<!--$QV DOC PRJ='" + project + "'-->\n" + vars + "</HEAD>\n<BODY>\n";
    for (const auto& e : exprs) t += "<P><!--$QV ELT VALUE=" + e + "--></P>\n";
    t += "</BODY>\n</HTML>\n";
    return t;
}

render_result render_expressions(const std::string& folder, const std::string& project, const std::vector<std::string>& exprs,
                                 const std::string& vars, std::string* page) {
    write_whole_file(folder + "/page.html", expressions_template(project, exprs, vars));
    render_request req;
    req.template_path = folder + "/page.html";
    req.output_folder = folder;
    req.base_name = "OUT";
    req.extension = ".html";
    req.run_time = 1772366400;
    render_result r = render_template(req);
    if (page) *page = read_whole_file(folder + "/OUT.html");
    return r;
}

std::vector<std::string> page_paragraphs(const std::string& page) {
    std::vector<std::string> out;
    for (std::size_t at = page.find("<P>"); at != std::string::npos; at = page.find("<P>", at + 3))
        out.push_back(page.substr(at + 3, page.find("</P>", at) - at - 3));
    return out;
}
