// Writing the object model back as HTML text, byte for byte.
#pragma once

#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_clock.h"
#include "html/html_object.h"

// Print flags. Every page is written with PRINT_NORMALIZED.
enum : int { PRINT_NORMALIZED = 0x2 };

// A stream buffer whose free room the printer may fill in place: pages are
// written in many short pieces, and a virtual call per piece would cost more
// than copying it.
class html_page_streambuf : public std::streambuf {
public:
    using std::streambuf::epptr;
    using std::streambuf::pbump;
    using std::streambuf::pptr;
};

class html_obj_printer {
public:
    html_obj_printer(std::ostream& out, int print_flags) noexcept
        : out_(&out), buf_(out.rdbuf()), page_(dynamic_cast<html_page_streambuf*>(buf_)), flags_(print_flags) {}
    virtual ~html_obj_printer() = default;

    virtual std::ostream& stream() { return *out_; }
    virtual int flags() { return flags_; }
    // A write has failed, or the run is past its time limit (this counts as
    // one of its steps): the rest of the page need not be computed.
    bool failed() const { return out_->bad() || run_clock_spent(); }

    // Straight to the stream's buffer; a short write marks the stream bad, and the
    // caller checks the stream once the document is written.
    void write(const char* p, std::size_t n) {
        if (page_ && n <= static_cast<std::size_t>(page_->epptr() - page_->pptr())) {
            copy_short(page_->pptr(), p, n);
            page_->pbump(static_cast<int>(n));
            return;
        }
        if (n && (!buf_ || buf_->sputn(p, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)))
            out_->setstate(std::ios_base::badbit);
    }
    void write(std::string_view s) { write(s.data(), s.size()); }
    void write_cstr(const char* s) {
        if (s) write(s, std::strlen(s));
    }
    // Room for n bytes in the page buffer, to be written in place and then
    // committed; null when there is no such buffer or not that much room left.
    char* room(std::size_t n) {
        return page_ && n <= static_cast<std::size_t>(page_->epptr() - page_->pptr()) ? page_->pptr() : nullptr;
    }
    // After room: the first n bytes of it are written.
    void commit(std::size_t n) { page_->pbump(static_cast<int>(n)); }
    // A short name, such as a tag's: counted here rather than by a library call.
    void write_name(const char* s) {
        if (!s) return;
        std::size_t n = 0;
        while (s[n]) ++n;
        write(s, n);
    }
    void put(char c) {
        if (!buf_ || buf_->sputc(c) == std::char_traits<char>::eof()) out_->setstate(std::ios_base::badbit);
    }
    // Text of the page: the characters html_entity_of names as their
    // entities, the runs between them as they are.
    inline void write_escaped(std::string_view text);

private:
    // Most pieces are a few bytes: two overlapping fixed-size copies are
    // cheaper than a library call.
    static void copy_short(char* to, const char* from, std::size_t n) noexcept {
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        } else {
            std::memcpy(to, from, n);
        }
    }

    std::ostream* out_;
    std::streambuf* buf_;
    html_page_streambuf* page_;  // buf_ when it is one, else null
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
// The entity that a page's text writes for c: "&amp;", "&lt;" or "&gt;" for
// "&", "<" and ">"; null for every other character, which stands as it is.
inline const char* html_entity_of(char c) noexcept {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

inline void html_obj_printer::write_escaped(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    for (; p != end; ++p) {
        const char* entity = html_entity_of(*p);
        if (!entity) continue;
        write(run, static_cast<std::size_t>(p - run));
        write_cstr(entity);
        run = p + 1;
    }
    write(run, static_cast<std::size_t>(end - run));
}

// text with the entities of html_entity_of.
void html_escape(std::string_view text, std::string& out);
