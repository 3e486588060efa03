#include "tests/tools/render_lib.h"

#include "server/page_generation.h"
#include "server/run_factory.h"
#include "template/htdoc_processor.h"

render_result render_template(const render_request& request) {
    render_result r;
    install_pagewell_run_factory();
    qvdoc_run_factory* factory = qvdoc_default_run_factory();
    // Declared before the processor, so the processor goes first.
    std::unique_ptr<qvdoc_runtime_source> runtime;
    rc_ptr<qvdoc_processor> processor = qvdoc_load_template(factory, request.template_path);
    if (!processor) return r;

    // As a task run does: the project as the template names it, failed nodes tried again.
    r.project_path = processor->project_path();
    if (!r.project_path.empty()) {
        runtime = factory->make_runtime_source();
        if (runtime && runtime->load(r.project_path)) {
            runtime->reset_failed_nodes();
        } else {
            if (runtime) r.project_error = runtime->load_error();
            runtime.reset();
            r.project_failed = true;
        }
    }

    make_output_name(request.base_name.c_str(), 0, request.extension.c_str(), r.page);
    r.status = qvdoc_write_page(*processor, runtime.get(), request, r.produced_files) ? render_written : render_writing_failed;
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
