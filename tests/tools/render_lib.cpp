#include "tests/tools/render_lib.h"

#include <sstream>

#include "core/path.h"
#include "core/text_file.h"
#include "monitor/api/qv_servers.h"
#include "runtime/knv_data_source.h"
#include "runtime/knv_evl_library.h"
#include "template/htdoc_processor.h"

render_result render_template(const render_request& request) {
    render_result r;
    qv_register_servers();
    // The library and the runtime outlive the processor, whose reset releases the bindings.
    knv_evl_library runtime;
    knv_project_map project;
    knv_runtime_data_source source;
    auto processor = std::make_unique<htdoc_processor>();
    runtime.attach_to(processor.get());

    std::string text;
    if (!read_text_file(request.template_path, text)) return r;
    std::istringstream in(std::move(text));
    if (!processor->process_template(in)) {
        r.status = render_processing_failed;
        return r;
    }
    std::string folder;
    path_split_name_ext(request.template_path.c_str(), &folder, nullptr, nullptr);

    // As a task run does: the project as the template names it, failed nodes tried again.
    r.project_path = processor->project_path;
    if (!processor->project_path.empty()) {
        if (project.load(processor->project_path.c_str())) {
            source.attach(&project, &project);
            source.reset_failed_nodes();
        } else {
            r.project_failed = true;
        }
    }

    htdoc_generation_context ctx;
    ctx.run_time = request.run_time;
    ctx.data_source = source.is_attached() ? &source : nullptr;
    ctx.template_folder = folder.c_str();
    ctx.output_folder = request.output_folder.c_str();
    ctx.base_name = request.base_name.c_str();
    ctx.extension = request.extension.c_str();
    ctx.produced_files = &r.produced_files;
    make_output_name(ctx.base_name, 0, ctx.extension, r.page);
    r.status = processor->write_output_document(ctx) ? render_written : render_writing_failed;
    if (r.status == render_written) {
        for (int i = 0; i < source.node_count(); ++i) {
            if (source.node_state(i) >= 0) continue;
            std::string host;
            source.node_host(i, host);
            r.failed_nodes.push_back(host.empty() ? "(local)" : host);
        }
    }
    // The bindings the library made are released before the library goes.
    processor.reset();
    source.detach();
    return r;
}
