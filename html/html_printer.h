// Writing the object model back as HTML text, byte for byte.
#pragma once

#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "html/html_object.h"

// Print flags. Every page is written with PRINT_NORMALIZED.
enum : int { PRINT_NORMALIZED = 0x2 };

class html_obj_printer {
public:
    html_obj_printer(std::ostream& out, int print_flags) noexcept
        : out_(&out), buf_(out.rdbuf()), flags_(print_flags) {}
    virtual ~html_obj_printer() = default;

    virtual std::ostream& stream() { return *out_; }
    virtual int flags() { return flags_; }
    // A write has failed: the rest of the page need not be computed.
    bool failed() const { return out_->bad(); }

    // Straight to the stream's buffer; a short write marks the stream bad, and the
    // caller checks the stream once the document is written.
    void write(const char* p, std::size_t n) {
        if (n && (!buf_ || buf_->sputn(p, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)))
            out_->setstate(std::ios_base::badbit);
    }
    void write(std::string_view s) { write(s.data(), s.size()); }
    void write_cstr(const char* s) {
        if (s) write(s, std::strlen(s));
    }
    void put(char c) {
        if (!buf_ || buf_->sputc(c) == std::char_traits<char>::eof()) out_->setstate(std::ios_base::badbit);
    }

private:
    std::ostream* out_;
    std::streambuf* buf_;
    int flags_;
};

// A piece of printing that opens nested work and goes on after it (a dynamic
// element's copies, say); it lives on an html_print_stack until it is done.
class html_print_step {
public:
    virtual ~html_print_step() = default;
    // Prints what comes next, pushing nested work on the stack; false when done,
    // in which case nothing was pushed.
    virtual bool resume(html_obj_printer& printer, html_print_stack& stack) = 0;
};

// Prints element trees through a stack of its own: plain tags are opened here,
// elements with push_print put their steps on it, the rest print themselves.
class html_print_stack {
public:
    html_print_stack() { frames_.reserve(16); }
    // The list from first up to (not including) stop or its end, then the end
    // tag of end_of when it is not null.
    void push_list(html_element* first, html_element* stop, html_elt_tag* end_of) {
        frames_.push_back({first, stop, end_of, nullptr});
    }
    void push_step(std::unique_ptr<html_print_step> step) {
        frames_.push_back({nullptr, nullptr, nullptr, std::move(step)});
    }
    // One element: printed now, or opened on the stack.
    void print_element(html_obj_printer& printer, html_element* e);
    // Works until the stack is empty, or until a write fails (the page is lost
    // then; the rest is dropped, innermost first).
    void run(html_obj_printer& printer);

private:
    struct frame {
        html_element* next;
        html_element* stop;
        html_elt_tag* end_of;
        std::unique_ptr<html_print_step> step;
    };
    std::vector<frame> frames_;
};

// Prints a sibling list from first up to (not including) stop or the end.
void print_element_list(html_obj_printer& printer, html_element* first, html_element* stop = nullptr);
// CR LF.
void write_line_break(html_obj_printer& printer);
// Writes the attributes, extras merged in: an extra replaces the first own attribute
// of its name (removes it when the extra has no value) and drops later ones; an
// unmatched extra with a value is appended. Each entry follows one blank.
void merge_attributes(html_obj_printer& printer, html_element* attrs, html_element* extras);
// A value bare when it is all name characters, else in double quotation marks.
void print_attribute_value(html_obj_printer& printer, const char* value);
// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;".
void html_escape(std::string_view text, std::string& out);
