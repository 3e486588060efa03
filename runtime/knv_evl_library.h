// The runtime functions of template expressions (CHAN, GETVAL, READVAL,
// RNSTAT, EVENTS, IDX, TIME, READLIST, ...): one function object per bound
// call, every runtime read through the run's data source.
#pragma once

#include <cstdint>
#include <string>

#include "core/anyval.h"
#include "lang/evl_xfn.h"
#include "template/htdoc_context.h"

class evl_user_function;
class htdoc_processor;
class knv_evl_data_source;

// What the functions need of the processor that binds them: the run's
// context (only while a page is written), the loop levels and the processor's
// own binding, evaluation and message sink.
class knv_evl_owner {
public:
    // False while no page is being written; the other context reads then give 0 or null.
    virtual bool has_context() = 0;
    virtual std::int32_t run_time() = 0;
    virtual knv_evl_data_source* data_source() = 0;
    virtual const char* template_folder() = 0;
    // Loop levels 0 IDX, 1 ROW, 2 COL: open scopes, the index of the scope at
    // position 1 (outermost) to loop_count, and the level's change counter.
    virtual int loop_count(unsigned level) = 0;
    virtual bool loop_index(unsigned level, int position, std::int32_t& index) = 0;
    virtual std::int32_t change_counter(unsigned level) = 0;
    virtual void put_message(const char* text) = 0;
    virtual void bind_function(evl_user_function* f) = 0;
    virtual bool compute_expression(evl_user_function* f, anyval& result, std::string* error) = 0;
    // What READLIST has read during the page being written, or null for an
    // owner that holds no run to count for.
    virtual htdoc_list_reads* list_reads() { return nullptr; }

protected:
    ~knv_evl_owner() = default;
};

// The owner as the template processor is: its generation context, its levels,
// its binding, evaluation and message sink.
class knv_processor_owner final : public knv_evl_owner {
public:
    explicit knv_processor_owner(htdoc_processor* p) : processor(p) {}
    bool has_context() override;
    std::int32_t run_time() override;
    knv_evl_data_source* data_source() override;
    const char* template_folder() override;
    int loop_count(unsigned level) override;
    bool loop_index(unsigned level, int position, std::int32_t& index) override;
    std::int32_t change_counter(unsigned level) override;
    void put_message(const char* text) override;
    void bind_function(evl_user_function* f) override;
    bool compute_expression(evl_user_function* f, anyval& result, std::string* error) override;
    htdoc_list_reads* list_reads() override;

    htdoc_processor* processor;
};

class knv_evl_library final : public evl_xfn_library {
public:
    knv_evl_library() = default;
    knv_evl_library(const knv_evl_library&) = delete;
    knv_evl_library& operator=(const knv_evl_library&) = delete;

    // The processor whose calls this library binds; it asks this library
    // first. The library must outlive the processor's bindings (its reset).
    void attach_to(htdoc_processor* p);
    void set_processor(htdoc_processor* p);
    htdoc_processor* processor() const { return processor_owner_.processor; }
    // Any other owner (tools and tests that evaluate without a processor).
    void set_owner(knv_evl_owner* owner) { owner_ = owner; }
    knv_evl_owner* owner() const { return owner_; }
    // Every lookup makes a new function object, so each call node caches on its own.
    bool lookup(const char* name, std::int32_t length, evl_xfn_binding& out) override;

private:
    knv_processor_owner processor_owner_{nullptr};
    knv_evl_owner* owner_ = nullptr;
};

// The hooks of every binding the library makes; the context is the function object.
extern const evl_xfn_ops knv_evl_function_ops;

class knv_evl_function {
public:
    virtual ~knv_evl_function() = default;
    // May the result of the last successful call still be used.
    virtual bool is_valid(std::int32_t stamp);
    // args is null when argc is 0; elements may be null.
    virtual bool call(evl_call_frame* frame, int argc, anyval_vector* args) = 0;

    knv_evl_owner* owner = nullptr;
};

// Appends a value as DEBUG shows it: "(null)", a string's bytes, vectors as [a,b];
// a list met again inside itself shows as "[...]".
void format_debug_value(const anyval_imp* value, std::string& out);
// DEBUG's text stops a little past this many bytes (a list that holds one
// large list many times would otherwise multiply it).
constexpr std::size_t knv_debug_max_bytes = 16777216;
// "#READLIST(" path ":" line "):" message, without a closing "#".
void format_readlist_error(std::string& out, const char* path, int line, const char* message);

// A READLIST file is read only when it is a regular file of at most this
// many bytes (the string cap: its text is one string while it is read) read
// within this many milliseconds; anything else fails as a file that cannot
// be opened.
constexpr std::size_t knv_readlist_max_bytes = 16777216;
constexpr int knv_readlist_max_ms = 10000;

// What READLIST reads in one run, all its files together: past either, a
// call fails as a file that cannot be opened would. A file that reads itself
// a few times per line stays within the nesting but not within these.
constexpr std::int32_t knv_readlist_run_max_files = 1000;
constexpr std::uint64_t knv_readlist_run_max_bytes = 67108864;

// READLIST files that read READLIST files: deeper than this fails.
constexpr int knv_readlist_max_nesting = 16;
