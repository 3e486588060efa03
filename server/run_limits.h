// The limits of one task run, from the environment: the server and the render
// tool read them here alike, at the start of every run, so a changed setting
// holds from the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/rc.h"
#include "core/run_clock.h"

struct qvdoc_run_limits {
    // PAGEWELL_RUN_TIME_LIMIT, seconds: the run stops at its next loop pass,
    // call or element written past it.
    double time_seconds = 600;
    // PAGEWELL_PAGE_SIZE_LIMIT, MiB: the most bytes the page may grow to.
    double page_mib = 1024;
    // PAGEWELL_RUN_MEMORY_LIMIT, in MiB: what the run's strings and lists
    // may hold; past it the expression that asked fails with "#MEMORY#".
    static constexpr std::size_t default_memory_mib = 1024;
    std::size_t memory_bytes = default_memory_mib << 20;

    std::uint64_t page_bytes() const;
};

// The settings from the environment; a setting that is missing or not a
// positive number (whole for the memory limit) keeps its default.
qvdoc_run_limits qvdoc_read_run_limits();

// Why a run stopped at its time limit, at its page size limit or at its
// memory limit (outside an expression: while its template was read), for the log.
std::string qvdoc_time_limit_reason(const qvdoc_run_limits& limits);
std::string qvdoc_page_limit_reason(const qvdoc_run_limits& limits);
std::string qvdoc_memory_limit_reason(const qvdoc_run_limits& limits);

// Holds a run's limits on the calling thread for its scope: the memory
// budget and the time limit at once (reading the template is part of the
// run), the page size for the page that the run writes, so that one run
// reads its settings once.
class qvdoc_run_scope {
public:
    explicit qvdoc_run_scope(const qvdoc_run_limits& limits = qvdoc_read_run_limits());
    ~qvdoc_run_scope();
    qvdoc_run_scope(const qvdoc_run_scope&) = delete;
    qvdoc_run_scope& operator=(const qvdoc_run_scope&) = delete;

    const qvdoc_run_limits& limits() const noexcept { return limits_; }

private:
    qvdoc_run_limits limits_;
    held_bytes_budget memory_;
    run_clock_scope clock_;
    const qvdoc_run_scope* outer_;
};

// The limits of the innermost run scope on the calling thread; read from the
// environment when there is none.
qvdoc_run_limits qvdoc_current_run_limits();
// True while a run scope holds on the calling thread.
bool qvdoc_in_run_scope();
