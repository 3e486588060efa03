// The template processor as the owner of the runtime functions: the only part
// of the runtime library that sees the processor itself.
#include "runtime/knv_evl_library.h"

#include "runtime/ocx_elt_site_trend.h"
#include "template/htdoc_processor.h"

bool knv_processor_owner::has_context() { return processor && processor->context; }
std::int32_t knv_processor_owner::run_time() { return has_context() ? processor->context->run_time : 0; }
htdoc_list_reads* knv_processor_owner::list_reads() { return has_context() ? &processor->context->list_reads : nullptr; }
knv_evl_data_source* knv_processor_owner::data_source() {
    return has_context() ? processor->context->data_source : nullptr;
}
const char* knv_processor_owner::template_folder() {
    return has_context() && processor->context->template_folder ? processor->context->template_folder : "";
}
int knv_processor_owner::loop_count(unsigned level) {
    if (!processor || level >= htdoc_level_count) return 0;
    std::size_t n = processor->levels[level].scopes.size();
    return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n);
}
bool knv_processor_owner::loop_index(unsigned level, int position, std::int32_t& index) {
    if (position < 1 || position > loop_count(level)) return false;
    const htdoc_loop_scope* scope = processor->levels[level].scopes[static_cast<std::size_t>(position - 1)];
    if (!scope) return false;
    index = scope->index;
    return true;
}
std::int32_t knv_processor_owner::change_counter(unsigned level) {
    return processor && level < htdoc_level_count ? processor->levels[level].change_count : 0;
}
void knv_processor_owner::put_message(const char* text) {
    if (processor) processor->put_message(text);
}
void knv_processor_owner::bind_function(evl_user_function* f) {
    if (processor) processor->bind_function(f);
}
bool knv_processor_owner::compute_expression(evl_user_function* f, anyval& result, std::string* error) {
    return processor && processor->compute_expression(f, result, error);
}

void knv_evl_library::set_processor(htdoc_processor* p) {
    processor_owner_.processor = p;
    owner_ = p ? &processor_owner_ : nullptr;
}

void knv_evl_library::attach_to(htdoc_processor* p) {
    set_processor(p);
    if (p) p->library = this;
    // A processor that reads the runtime draws its trend control through the
    // trend site, which feeds the control from the runtime's archives.
    ocx_register_trend_site();
}
