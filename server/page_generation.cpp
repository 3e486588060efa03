/*
 * Loads a template into a processor, has a processor write a page, and names the hosts of failed
 * nodes. Loading and writing both work under the current run's limits and turn a limit that was
 * hit into a reason text for the caller. The optional out parameters may be null.
 */
#include "server/page_generation.h"

#include <cerrno>
#include <optional>
#include <sstream>

#include "core/path.h"
#include "core/run_clock.h"
#include "core/rc.h"
#include "core/text_file.h"
#include "platform/file/file.h"
#include "server/run_limits.h"
#include "template/htdoc_context.h"

// Returns null on every failure; the out strings tell them apart. Both stay empty when there is no
// processor or the template is refused for a reason other than time or memory.
rc_ptr<qvdoc_processor> qvdoc_load_template(qvdoc_run_factory* factory, const std::string& template_path,
                                            std::string* limit_reason, std::string* read_error) {
    if (limit_reason) limit_reason->clear();
    if (read_error) read_error->clear();
    rc_ptr<qvdoc_processor> processor = factory ? factory->make_processor() : nullptr;
    if (!processor) return nullptr;
    try {
        std::string text;
        // A successful call need not reset errno, so an older failure could otherwise be reported
        // as the reason for this one.
        errno = 0;
        if (!read_text_file(path_to_native(template_path), text)) {
            // The stream's open or read left the system's reason.
            if (read_error && errno != 0) *read_error = file_error_text(errno);
            return nullptr;
        }
        // The text counts while it is read, as what is built from it does.
        held_bytes_charge charge;
        // Counted by capacity, the memory really allocated, and before the move below empties the
        // string.
        charge.add(text.capacity());
        std::istringstream in(std::move(text));
        if (processor->process_template(in)) return processor;
        if (limit_reason && run_clock_expired()) *limit_reason = qvdoc_time_limit_reason(qvdoc_current_run_limits());
    } catch (const held_bytes_exceeded&) {
        // A caller that passes no limit_reason must be ready for this exception itself.
        if (!limit_reason) throw;
        *limit_reason = qvdoc_memory_limit_reason(qvdoc_current_run_limits());
    }
    return nullptr;
}

bool qvdoc_write_page(qvdoc_processor& processor, qvdoc_runtime_source* runtime, const qvdoc_page_request& page,
                      std::vector<std::string>& produced, std::string* limit_reason, qvdoc_write_faults* faults) {
    // The run's limits hold from its start; a page written outside any run
    // holds to limits of its own.
    std::optional<qvdoc_run_scope> own_run;
    // Must come before the limits are read, since they are those of the current scope; the
    // optional keeps its own scope open until the function returns.
    if (!qvdoc_in_run_scope()) own_run.emplace();
    const qvdoc_run_limits limits = qvdoc_current_run_limits();
    std::string template_folder;
    path_split_name_ext(page.template_path.c_str(), &template_folder, nullptr, nullptr);
    htdoc_generation_context ctx;
    ctx.run_time = page.run_time;
    ctx.data_source = runtime ? runtime->evl_source() : nullptr;
    // The context holds bare pointers into template_folder and page, so both must stay unchanged
    // until the write is over.
    ctx.template_folder = template_folder.c_str();
    ctx.output_folder = page.output_folder.c_str();
    ctx.base_name = page.base_name.c_str();
    ctx.extension = page.extension.c_str();
    ctx.produced_files = &produced;
    ctx.page_size_limit = limits.page_bytes();
    ctx.before_output_file = page.before_file;
    const bool ok = processor.write_output_document(ctx);
    if (faults) {
        faults->page = std::move(ctx.write_error);
        faults->images = std::move(ctx.file_errors);
    }
    if (limit_reason) {
        if (ctx.limit_reached == htdoc_run_limit::time)
            *limit_reason = qvdoc_time_limit_reason(limits);
        else if (ctx.limit_reached == htdoc_run_limit::page_size)
            *limit_reason = qvdoc_page_limit_reason(limits);
        else if (ctx.limit_reached == htdoc_run_limit::memory)
            *limit_reason = qvdoc_memory_limit_reason(limits);
        else
            limit_reason->clear();
    }
    return ok;
}

// A negative node state counts as failed. Hosts come in node order, and one that serves two failed
// nodes is listed twice.
std::vector<std::string> qvdoc_failed_node_hosts(const qvdoc_runtime_source& runtime) {
    std::vector<std::string> hosts;
    for (int i = 0; i < runtime.node_count(); ++i) {
        if (runtime.node_state(i) >= 0) continue;
        std::string host = runtime.node_host(i);
        hosts.push_back(host.empty() ? "(local)" : host);
    }
    return hosts;
}
