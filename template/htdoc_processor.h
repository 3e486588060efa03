// The template processor: reads a template once, binds its calls, makes its
// dynamic elements, and writes the page for each generation context.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/anyval.h"
#include "core/rc.h"
#include "html/html_object.h"
#include "lang/evl_user_function.h"
#include "lang/evl_xfn.h"
#include "template/htdoc_context.h"
#include "template/htdoc_directive.h"
#include "template/htdoc_messages.h"

class html_dyn_elt;
class htdoc_file_buf;

// An extra file of the page, written through a buffer of its own.
class htdoc_output_file : public std::ostream {
public:
    explicit htdoc_output_file(std::unique_ptr<htdoc_file_buf> buf);
    ~htdoc_output_file() override;
    // Writes what is left and closes the file; false when a write or the
    // close failed, error then holding the system's errno (0 for none).
    bool close(int& error);

private:
    std::unique_ptr<htdoc_file_buf> buf_;
};

// The general libraries in the order they are asked, after the runtime library.
extern evl_xfn_library* const general_libraries[2];

class htdoc_processor {
public:
    htdoc_processor();
    virtual ~htdoc_processor();
    htdoc_processor(const htdoc_processor&) = delete;
    htdoc_processor& operator=(const htdoc_processor&) = delete;

    // Parses what the stream delivers and processes it. Templates are text
    // files: the caller reads them so (read_text_file).
    bool process_template(std::istream& in);
    // Directives, variables, bindings and dynamic elements of a parsed document.
    // False, when a run's time limit passes while it is read. What it builds
    // counts against the run's memory budget: past it, held_bytes_exceeded
    // is thrown and the processor is left to be reset.
    bool process_document(html_document* doc);
    void reset();
    // Writes the page into the context's output folder; false when it cannot be
    // opened or written completely.
    bool write_output_document(htdoc_generation_context& ctx);

    // Binds every call of f: "@" calls to template variables, others to the libraries.
    void bind_function(evl_user_function* f);
    bool bind_user_call(evl_expr_fncall* call);
    bool bind_library_call(evl_expr_fncall* call);
    int find_variable(const char* name, std::size_t length) const;
    void check_recursion(evl_user_function* f);
    // Evaluates f without arguments; on failure error (when given) holds the text.
    bool compute_expression(evl_user_function* f, anyval& result, std::string* error);

    // compute_expression for a caller that reads the value at once and keeps
    // no reference: the value stays the function's (keep holds one only when
    // the function's tree was replaced meanwhile). Null on failure, error then
    // holding the text; error is cleared first.
    const anyval_imp* compute_value(evl_user_function* f, std::string& error, anyval& keep) {
        error.clear();
        const anyval_imp* value = f->value_without_args(error, keep);
        if (!value) report_compute_error(f, error);
        return value;
    }
    // The message of a failed compute_expression or compute_value.
    void report_compute_error(evl_user_function* f, const std::string& error);

    // The message sink: messages go to messages, those about a text of the
    // template after "line N: " (its line; none when 0).
    void put_message(const char* text);
    void format_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void format_message_at(std::int32_t line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vmessage(const char* format, std::va_list args) { vmessage_at(0, format, args); }
    void vmessage_at(std::int32_t line, const char* format, std::va_list args);
    // What the processor said since it last began a template: while it read
    // it and while it wrote its page.
    htdoc_messages messages;

    // The name of the next extra file of the page being written, entered in the
    // context's list of produced files and told to its before_output_file.
    void next_output_name(const char* extension, std::string& out);
    // Opens an extra file in the output folder (binary, truncating); null on
    // failure, error (when given) then holding the system's errno.
    std::unique_ptr<htdoc_output_file> create_output_file(const std::string& name, int* error = nullptr);
    // An extra file that was not written whole: its name leaves the produced
    // files, the file itself goes when remove is set, and a system's error
    // (not 0) goes with its path to the context's file errors.
    void output_file_failed(const std::string& name, int error, bool remove);

    // The runtime function library, asked before the general libraries; null
    // until one is attached. Not owned.
    evl_xfn_library* library = nullptr;
    rc_ptr<html_document> document;
    std::vector<rc_ptr<html_dyn_elt>> dynamic_elements;
    std::vector<evl_xfn_binding> bindings;
    std::vector<rc_ptr<evl_user_function>> variables;
    std::string project_path;
    htdoc_context_level levels[htdoc_level_count];
    htdoc_generation_context* context = nullptr;
    std::int32_t page_counter = 0;

    // The reader that making the dynamic elements reads every ELT directive with.
    directive_reader& element_reader() { return element_reader_; }

    // Room for an element's value text and error while it prints, kept from
    // element to element so that long texts are not allocated each time.
    std::string value_text;
    std::string value_error;

private:
    // Says which directive comments of the document were left unread.
    void report_unread_directives(html_document* doc);
    std::string output_file_path(const std::string& name) const;

    directive_reader element_reader_;
    // The line of the function whose calls are being bound.
    std::int32_t binding_line_ = 0;
    // Names of the variables, first of each name; built once they are read.
    std::unordered_map<std::string_view, int> variable_index_;
};

// base, "_" and n when n > 0 (n alone when base is empty), "0" for an empty base
// and n <= 0; then the extension.
void make_output_name(const char* base, int n, const char* extension, std::string& out);

// The number a directive text gives, as strtol reads it, held to the int range.
int directive_text_to_int(const std::string& text);
