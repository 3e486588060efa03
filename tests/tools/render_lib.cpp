#include "tests/tools/render_lib.h"

#include <fstream>
#include <sstream>

#include "html/html_parser.h"

#include "template/htdoc_processor.h"
#include "tests/tools/loop_index_library.h"

render_result render_template(const render_request& request) {
    render_result r;
    auto processor = std::make_unique<htdoc_processor>();
    loop_index_library loops(processor.get());
    processor->library = &loops;

    // Templates are text files: CR LF is read as LF.
    std::ifstream file(request.template_path, std::ios::in | std::ios::binary);
    std::string text;
    if (!file || !read_text_mode(file, text)) return r;
    std::istringstream in(std::move(text));
    if (!processor->process_template(in)) {
        r.status = render_processing_failed;
        return r;
    }
    std::string folder;
    std::string::size_type cut = request.template_path.find_last_of("/\\");
    if (cut != std::string::npos) folder = request.template_path.substr(0, cut + 1);

    htdoc_generation_context ctx;
    ctx.run_time = request.run_time;
    ctx.template_folder = folder.c_str();
    ctx.output_folder = request.output_folder.c_str();
    ctx.base_name = request.base_name.c_str();
    ctx.extension = request.extension.c_str();
    ctx.produced_files = &r.produced_files;
    make_output_name(ctx.base_name, 0, ctx.extension, r.page);
    r.status = processor->write_output_document(ctx) ? render_written : render_writing_failed;
    // The bindings the library made are released before the library goes.
    processor.reset();
    return r;
}
