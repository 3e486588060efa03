/*
 * Turns a parsed template into bound functions and dynamic elements, then prints it once for each
 * generation context. Reading takes settings, wizard parameters and variables from HEAD, binds the
 * calls, refuses recursive functions and then makes the elements of BODY. Bound calls hold plain
 * pointers to the variables, which must therefore live as long as the calls are used. While a page
 * prints, the context is set, so that extra files are named and their failures recorded through
 * the processor. Pages go through a buffered file with a size limit, and one stopped by a limit is
 * deleted with its extra files.
 */
#include "template/htdoc_processor.h"

#include "core/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <istream>
#include <ostream>
#include <streambuf>

#include "html/html_parser.h"
#include "core/run_clock.h"
#include "html/html_printer.h"
#include "lang/xfn_general.h"
#include "lang/xfn_logic.h"
#include "platform/file/file.h"
#include "template/htdoc_wizard.h"
#include "template/html_dyn_elt.h"

// Asked in this order, so the first library wins when both know a name.
evl_xfn_library* const general_libraries[2] = {&xfn_general_library, &xfn_logic_library};

namespace {
// The folder and the page's name are joined the way stored paths are.
std::string join_path(const char* folder, const std::string& name) {
    std::string path = folder ? folder : "";
    path_append(path, name);
    return path;
}

}  // namespace

// The page file and its extra files: a large buffer of our own in front of
// the descriptor, since the writers hand over many short pieces.
class htdoc_file_buf final : public html_page_streambuf {
public:
    // The whole array is the put area, so overflow is reached only when it is full.
    htdoc_file_buf() { setp(buf_, buf_ + sizeof buf_); }
    // A limit of 0 means none.
    bool open(const std::string& path, std::uint64_t limit) {
        limit_ = limit;
        return file_.open(path);
    }
    // The page grew past its limit, and nothing more was written.
    bool too_large() const { return too_large_; }
    // The system's errno of the first failed open, write or close; 0 when none failed.
    int error() const { return file_.error(); }
    // Writes what is left; false when any write or the close failed.
    bool close() {
        // The file is closed even when the last drain failed; ok is tested second for that reason.
        bool ok = drain();
        return file_.close() && ok;
    }

protected:
    int_type overflow(int_type c) override {
        // A successful drain leaves the buffer empty, so there is room for c. An eof argument asks
        // for the drain alone.
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // A piece that fits is copied at once; a larger one goes through the base class, which
        // calls overflow each time the buffer fills.
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), s, static_cast<std::size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        return std::streambuf::xsputn(s, n);
    }

private:
    // Empties the buffer whatever the outcome, so text that cannot be written is dropped. With a
    // limit of 100000 the first 65536 bytes are written; a second full buffer exceeds the 34464
    // left, and none of it is written. Since written_ stays within the limit, the subtraction
    // cannot wrap.
    bool drain() {
        std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        // Checked as the page goes to disk, so a page without end never fills it.
        if (limit_ && (too_large_ || n > limit_ - written_)) {
            // Stays set, so later and smaller pieces are refused too and the file has no gap.
            too_large_ = true;
            setp(buf_, buf_ + sizeof buf_);
            return false;
        }
        written_ += n;
        // With nothing to write, the answer is the file's state, so an earlier failure is still
        // told.
        bool ok = n == 0 ? file_.good() : file_.write(pbase(), n);
        setp(buf_, buf_ + sizeof buf_);
        return ok;
    }

    char buf_[1 << 16];
    file_writer file_;
    std::uint64_t limit_ = 0;
    std::uint64_t written_ = 0;
    bool too_large_ = false;
};

// The base class is initialized first and takes the plain pointer before buf is moved from; the
// buffer's address does not change with the move.
htdoc_output_file::htdoc_output_file(std::unique_ptr<htdoc_file_buf> buf) : std::ostream(buf.get()), buf_(std::move(buf)) {}

// Closes a file that is still open, but its errors are lost here: a caller that needs them calls
// close first.
htdoc_output_file::~htdoc_output_file() {
    int error = 0;
    close(error);
}

// Works once: a second call returns false with error 0.
bool htdoc_output_file::close(int& error) {
    error = 0;
    if (!buf_) return false;
    flush();
    bool ok = buf_->close() && !fail();
    // Read before the buffer is destroyed, as it holds the errno.
    error = buf_->error();
    buf_.reset();
    // Taking the buffer away sets badbit, so later writes fail instead of reaching freed memory.
    // The result is taken before this.
    rdbuf(nullptr);
    return ok;
}

// Text after the number is ignored: "12px" gives 12, and a text without a leading number gives 0.
int directive_text_to_int(const std::string& text) {
    errno = 0;
    long n = std::strtol(text.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Without a processor, or with n outside the levels, only the number is recorded and no level is
// entered.
htdoc_loop_scope::htdoc_loop_scope(htdoc_processor* processor, int n) : level_number(n) {
    if (processor && n >= 0 && n < htdoc_level_count) {
        level = &processor->levels[n];
        level->scopes.push_back(this);
        ++level->change_count;
    }
}

htdoc_processor::htdoc_processor() {
    for (auto& l : levels) l.owner = this;
    element_reader_.set_messages(&messages);
}

htdoc_processor::~htdoc_processor() { reset(); }

// Also the first step of each reading, so nothing of an earlier template remains. The library
// attached to the processor stays.
void htdoc_processor::reset() {
    context = nullptr;
    dynamic_elements.clear();
    // Its keys are views of the variables' names, so it goes before the variables do.
    variable_index_.clear();
    variables.clear();
    element_reader_.drop_counted();
    element_reader_.reset_read_count();
    messages.clear();
    // Only library bindings are in this list; calls of template variables own nothing to release.
    for (const evl_xfn_binding& b : bindings)
        if (b.ops && b.ops->release) b.ops->release(b.ctx);
    bindings.clear();
    project_path.clear();
    document.reset();
    page_counter = 0;
    for (auto& l : levels) l.reset();
    // Lists that hold themselves outlive every variable that held them; they
    // go now, unless an evaluation on this thread still runs.
    if (evl_user_function::call_depth() == 0) anyval_collect_cycles();
}

bool htdoc_processor::process_template(std::istream& in) {
    reset();
    rc_ptr<html_document> doc = rc_make<html_document>();
    if (!doc->parse(in)) return false;
    // process_document resets again, but the local reference keeps the document alive until it is
    // shared.
    return process_document(doc.get());
}

// The caller must hold its own reference to doc, since the reset drops the processor's before the
// new one is taken. A null document gives true and an empty processor.
bool htdoc_processor::process_document(html_document* doc) {
    reset();
    document = rc_ptr<html_document>::share(doc);
    if (!doc) return true;
    html_elt_tag* head = doc->head;
    // Declared outside the HEAD branch because the elements of BODY get the same parameters.
    directive_parameter_list params;
    if (head) {
        directive_property_list props;
        read_directive(directive_doc, head->children, props, directive_no_text, nullptr, &element_reader_);
        // A setting given, but not as a quoted text, is none: said, since
        // the page shows nothing of it.
        auto given = [&](const char* name) {
            // Tells a setting that is absent, which needs no message, from one that is present in
            // another form.
            for (const auto& f : props)
                if (f->name == name) return true;
            return false;
        };
        if (directive_property(props, "PRJ", project_path) < 0 && given("PRJ"))
            element_reader_.report("DOC: its PRJ is no quoted text, so the page reads no project");
        std::string refresh;
        const bool refresh_text = directive_property(props, "REFRESH", refresh) >= 0;
        if (!refresh_text && given("REFRESH"))
            element_reader_.report("DOC: its REFRESH is no quoted text, so the page gets no reload");
        if (refresh_text) {
            int seconds = directive_text_to_int(refresh);
            // REFRESH "30" adds a META with CONTENT 30 to the document itself, so each page
            // printed from it has the reload. Zero, a negative number or a text without a number
            // adds nothing.
            if (seconds > 0) {
                html_elt_tag* meta = rc_new<html_elt_tag>();
                meta->def = &html_element_table[HTML_DEF_META];
                append_element(head->children, meta);
                set_attribute(meta->attributes, "HTTP-EQUIV", "REFRESH");
                set_attribute_int(meta->attributes, "CONTENT", seconds);
            }
        }
        // The WIZ is read before the variables because its parameter functions are handed to the
        // reading of each VAR.
        htdoc_wizard wizard;
        wizard.read(head->children, &element_reader_);
        params = wizard.parameter_functions();
        read_named_directives(directive_var, head->children, variables, directive_no_text, &params, &element_reader_);
    }
    // Reading is part of the run: past its time limit the template is not used.
    if (run_clock_expired()) return false;
    variable_index_.reserve(variables.size());
    // emplace keeps an existing entry, so the first of several variables with one name is found,
    // as in the linear search of find_variable.
    for (std::size_t i = 0; i < variables.size(); ++i)
        variable_index_.emplace(variables[i]->name, static_cast<int>(i));
    // The index is complete by now, so a variable can call one that stands later in the template.
    for (auto& v : variables) bind_function(v.get());
    std::vector<bool> recursive = evl_find_recursive(variables);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (!recursive[i]) continue;
        format_message_at(variables[i]->line, "recursive function: %s\n", variables[i]->name.c_str());
        // A refused function stays in the list, so the indices and the pointers bound to it remain
        // valid.
        variables[i]->flags |= evl_user_function::refused;
    }
    if (doc->body) make_dynamic_elements(this, doc->body->children, doc->body, &params);
    if (run_clock_expired()) return false;
    // Only a template with a directive comment left over is walked for it.
    if (element_reader_.comments_read() < doc->directive_comments) report_unread_directives(doc);
    return !run_clock_expired();
}

// Walks the tree with a stack of its own, so deep nesting does not use up the call stack.
void htdoc_processor::report_unread_directives(html_document* doc) {
    // Indexed by the kind that read_kind returns, so the order must follow directive_kind.
    static const char* const reasons[] = {
        // ELT, VAR, DOC, WIZ, WPARM
        "an element of BODY reads the first ELT among its children, and none inside an element that a VALUE fills",
        "a VAR is read in HEAD only",
        "the first DOC in HEAD is read, no other",
        "the first WIZ in HEAD is read, no other",
        "a WPARM is read in HEAD after the WIZ, up to one that is not well formed",
    };
    std::vector<html_element*> stack;
    if (doc->elements) stack.push_back(doc->elements);
    directive_text_reader reader;
    while (!stack.empty()) {
        html_element* e = stack.back();
        stack.pop_back();
        // The sibling goes on the stack before the children, so the children come off first and
        // the messages follow document order.
        if (e->next) stack.push_back(e->next);
        if (html_elt_tag* t = as_tag(e)) {
            if (t->children) stack.push_back(t->children);
            continue;
        }
        if (e->kind() != html_kind::comment) continue;
        const auto* c = static_cast<const html_elt_comment*>(e);
        if (!c->text || std::strncmp(c->text, "$QV ", 4) != 0) continue;
        reader.set_text(c->text);
        const int kind = reader.read_kind();
        const char* why = kind < 0 ? "the kind words are DOC, VAR, ELT, WIZ and WPARM, in capitals"
                                   : reasons[kind];
        format_message_at(c->line, "comment not read as a directive (%s): <!--%s-->\n", why,
                          directive_excerpt(c->text).c_str());
    }
}

void htdoc_processor::bind_function(evl_user_function* f) {
    if (!f) return;
    // Kept in a member because the two bind methods get only the call, and their messages need the
    // line.
    binding_line_ = f->line;
    for (auto& call : f->dependencies) {
        if (call->user_call)
            bind_user_call(call.get());
        else
            bind_library_call(call.get());
    }
}

// The attached library is asked first, so its functions take precedence over general ones of the
// same name.
bool htdoc_processor::bind_library_call(evl_expr_fncall* call) {
    const char* name = call->name.c_str();
    auto length = static_cast<std::int32_t>(call->name.size());
    if (library && library->lookup(name, length, call->binding)) {
        // The copy kept here is what reset later releases.
        bindings.push_back(call->binding);
        return true;
    }
    for (evl_xfn_library* lib : general_libraries) {
        if (lib->lookup(name, length, call->binding)) {
            bindings.push_back(call->binding);
            return true;
        }
    }
    format_message_at(binding_line_, "unknown function: %s\n", name);
    return false;
}

// The binding points to a variable that the variables list owns, so it is not entered in bindings.
bool htdoc_processor::bind_user_call(evl_expr_fncall* call) {
    int i = find_variable(call->name.data(), call->name.size());
    if (i < 0) {
        format_message_at(binding_line_, "unknown user function: %s\n", call->name.c_str());
        return false;
    }
    call->binding = {&evl_user_function_ops, variables[static_cast<std::size_t>(i)].get()};
    return true;
}

// The name need not end in a null character; its length decides. Until the index is built, the
// variables are searched one by one.
int htdoc_processor::find_variable(const char* name, std::size_t length) const {
    if (!variable_index_.empty()) {
        auto it = variable_index_.find(std::string_view(name, length));
        return it == variable_index_.end() ? -1 : it->second;
    }
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const std::string& n = variables[i]->name;
        if (n.size() == length && std::memcmp(n.data(), name, length) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The check for a single function, with the same message and flag that process_document gives to
// the variables.
void htdoc_processor::check_recursion(evl_user_function* f) {
    if (!evl_calls_itself(f)) return;
    format_message_at(f->line, "recursive function: %s\n", f->name.c_str());
    f->flags |= evl_user_function::refused;
}

bool htdoc_processor::compute_expression(evl_user_function* f, anyval& result, std::string* error) {
    // Emptied first, so a failed evaluation does not leave the value of an earlier one.
    result.reset();
    std::string own;
    evl_call_frame frame;
    // The frame gets a place for its error even when the caller wants none, since the report below
    // needs the text.
    frame.error = error ? error : &own;
    frame.error->clear();
    if (!f->call(&frame)) {
        report_compute_error(f, *frame.error);
        return false;
    }
    result = std::move(frame.result);
    return true;
}

void htdoc_processor::report_compute_error(evl_user_function* f, const std::string& error) {
    // A value that did not compile was said to when it was read.
    if (!f->body && f->line > 0) return;
    format_message_at(f->line, "compute error (%s): %s\n", f->name.c_str(), error.c_str());
}

// The text goes in as an argument, so a percent sign in it is not read as a format.
void htdoc_processor::put_message(const char* text) { format_message("%s", text); }

void htdoc_processor::format_message(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vmessage_at(0, format, args);
    va_end(args);
}

void htdoc_processor::format_message_at(std::int32_t line, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vmessage_at(line, format, args);
    va_end(args);
}

void htdoc_processor::vmessage_at(std::int32_t line, const char* format, std::va_list args) {
    // A page that fails in every cell makes the text of its first messages only.
    if (!messages.wants_text()) {
        messages.count_unmade();
        return;
    }
    char buf[1024];
    int n = line > 0 ? std::snprintf(buf, sizeof buf, "line %d: ", static_cast<int>(line)) : 0;
    const int m = std::vsnprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), format, args);
    if (m < 0) return;
    // vsnprintf returns the length the text would have had, so it is held to the buffer: a prefix
    // of 9 and a text of 2000 give 1023.
    std::size_t length = std::min(sizeof buf - 1, static_cast<std::size_t>(n + m));
    while (length > 0 && (buf[length - 1] == '\n' || buf[length - 1] == '\r')) --length;
    // Trailing line breaks are gone by now; add would have turned them into blanks, and the same
    // text with and without them would count as two.
    messages.add(std::string_view(buf, length));
}

// May be called again with another context once a document is processed; the page counter starts
// over for each page.
bool htdoc_processor::write_output_document(htdoc_generation_context& ctx) {
    if (!document) return false;
    context = &ctx;
    page_counter = 0;
    std::string name;
    // Number 0 is the page itself, and its extra files count from 1.
    make_output_name(ctx.base_name, 0, ctx.extension, name);
    const std::string page_path = path_to_native(join_path(ctx.output_folder, name));
    ctx.limit_reached = htdoc_run_limit::none;
    ctx.write_error.clear();
    ctx.file_errors.clear();
    auto buf = std::make_unique<htdoc_file_buf>();
    if (!buf->open(page_path, ctx.page_size_limit)) {
        ctx.write_error = file_fault_text(page_path, buf->error());
        context = nullptr;
        return false;
    }
    // The list may hold files of earlier pages; only names entered after this point belong to this
    // one.
    const std::size_t produced_before = ctx.produced_files ? ctx.produced_files->size() : 0;
    std::ostream out(buf.get());
    bool past_budget = false;
    try {
        document->print(out, PRINT_NORMALIZED);
    } catch (const held_bytes_exceeded&) {
        // Outside any expression (the attributes that a tag computes, say):
        // the page cannot be written within the run's budget.
        past_budget = true;
    }
    // Flushed before the state is read, so a failure to write the last piece is seen in fail().
    out.flush();
    bool ok = !out.fail() && !past_budget;
    context = nullptr;
    // close stands first so that it runs even for a page that has already failed.
    ok = buf->close() && ok;
    if (buf->error()) ctx.write_error = file_fault_text(page_path, buf->error());
    if (buf->too_large())
        ctx.limit_reached = htdoc_run_limit::page_size;
    else if (run_clock_expired())
        ctx.limit_reached = htdoc_run_limit::time;
    else if (past_budget)
        ctx.limit_reached = htdoc_run_limit::memory;
    // Without a limit reached, a page that failed to write returns false here and its file is left
    // in place.
    if (ctx.limit_reached == htdoc_run_limit::none) return ok;
    // A page stopped by a limit is no page: it and its extra files go.
    file_delete(page_path);
    if (ctx.produced_files) {
        for (std::size_t i = produced_before; i < ctx.produced_files->size(); ++i)
            file_delete(path_to_native(join_path(ctx.output_folder, (*ctx.produced_files)[i])));
        ctx.produced_files->resize(produced_before);
    }
    return false;
}

// Entered in the list before the file exists, so a file that fails must be taken out with
// output_file_failed. With base "page" the third call gives "page_3" and the extension; without a
// context the name is the number alone.
void htdoc_processor::next_output_name(const char* extension, std::string& out) {
    ++page_counter;
    make_output_name(context ? context->base_name : nullptr, page_counter, extension, out);
    if (!context) return;
    if (context->produced_files) context->produced_files->push_back(out);
    if (context->before_output_file) context->before_output_file(out);
}

std::unique_ptr<htdoc_output_file> htdoc_processor::create_output_file(const std::string& name, int* error) {
    auto buf = std::make_unique<htdoc_file_buf>();
    // Extra files get no size limit; the context's limit holds for the page file only.
    bool opened = buf->open(output_file_path(name), 0);
    if (error) *error = buf->error();
    if (!opened) return nullptr;
    return std::make_unique<htdoc_output_file>(std::move(buf));
}

std::string htdoc_processor::output_file_path(const std::string& name) const {
    return path_to_native(join_path(context ? context->output_folder : nullptr, name));
}

// Needs the context of the page being written: without it the path has no folder, and nothing is
// recorded.
void htdoc_processor::output_file_failed(const std::string& name, int error, bool remove) {
    const std::string path = output_file_path(name);
    if (remove) file_delete(path);
    if (!context) return;
    if (error) context->file_errors.push_back(file_fault_text(path, error));
    if (std::vector<std::string>* list = context->produced_files) {
        // Searched from the back, so the latest entry of that name is removed.
        auto it = std::find(list->rbegin(), list->rend(), name);
        // The base of a reverse iterator lies one past its element, so the next one's base is the
        // element to erase.
        if (it != list->rend()) list->erase(std::next(it).base());
    }
}

// The base must not point into out, which is cleared before it is read. A null base counts as
// empty, and a null extension adds nothing.
void make_output_name(const char* base, int n, const char* extension, std::string& out) {
    out.clear();
    if (base) out.append(base);
    if (n > 0) {
        if (!out.empty()) out.push_back('_');
        out.append(std::to_string(n));
    } else if (out.empty()) {
        out.push_back('0');
    }
    if (extension) out += extension;
}

