// What the functions of a page read of the processor that writes it: the run's
// generation context and the three loop levels IDX (0), ROW (1) and COL (2).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class htdoc_processor;
class htdoc_loop_scope;
class knv_evl_data_source;

// A run's limit that stopped the write of its page.
enum class htdoc_run_limit { none, time, page_size, memory };

// What the expressions of one write have read through READLIST.
struct htdoc_list_reads {
    std::int32_t files = 0;
    std::uint64_t bytes = 0;
};

// Filled by the caller for one write of a page.
struct htdoc_generation_context {
    std::int32_t run_time = 0;                     // seconds since 1970
    knv_evl_data_source* data_source = nullptr;    // null: the template names no project
    const char* template_folder = nullptr;         // base of relative file names
    const char* output_folder = nullptr;           // receives the page and its extra files
    const char* base_name = nullptr;               // the page's name without extension
    const char* extension = nullptr;               // with its dot
    std::vector<std::string>* produced_files = nullptr;  // extra files are appended; may be null
    // Told each extra file's name before the file is made, so that the caller
    // can record it where a killed process's next start finds it; may be empty.
    std::function<void(const std::string&)> before_output_file;
    std::uint64_t page_size_limit = 0;             // most bytes of the page; 0: no limit
    // Set by the write when the page grew past page_size_limit, the run past
    // its time limit, or what the page's own objects needed past the run's
    // memory budget; nothing of the page is left behind then.
    htdoc_run_limit limit_reached = htdoc_run_limit::none;
    htdoc_list_reads list_reads;                   // READLIST's reads during this write
    // Set by the write: "<path>: <reason>" of the page when the system failed
    // its open, a write or its close, and of each extra file that could not
    // be written.
    std::string write_error;
    std::vector<std::string> file_errors;
};

enum : int {
    htdoc_level_idx = 0,
    htdoc_level_row = 1,
    htdoc_level_col = 2,
    htdoc_level_count = 3,
};

// One loop level: its open scopes, innermost last, and a counter that moves
// whenever a scope of the level opens, closes or changes its index.
struct htdoc_context_level {
    std::vector<htdoc_loop_scope*> scopes;
    htdoc_processor* owner = nullptr;
    std::int32_t change_count = 0;

    void reset() {
        scopes.clear();
        change_count = 0;
    }
};

// A loop of a printing element, kept on the printing code's stack: opened by the
// constructor at index 0, closed by the destructor. Levels from 3 on are kept
// nowhere.
class htdoc_loop_scope {
public:
    htdoc_loop_scope(htdoc_processor* processor, int level_number);
    ~htdoc_loop_scope() { close(); }
    htdoc_loop_scope(const htdoc_loop_scope&) = delete;
    htdoc_loop_scope& operator=(const htdoc_loop_scope&) = delete;

    void set_index(std::int32_t i) {
        index = i;
        if (level) ++level->change_count;
    }
    // Pops the scope (the innermost of its level); a second close does nothing.
    void close() {
        if (!level) return;
        if (!level->scopes.empty()) level->scopes.pop_back();
        ++level->change_count;
        level = nullptr;
    }

    htdoc_context_level* level = nullptr;
    int level_number = 0;
    std::int32_t index = 0;
};
