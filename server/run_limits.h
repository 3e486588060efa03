// The limits of one task run, from the environment: the server and the render
// tool read them here alike, at every run.
#pragma once

#include <cstdint>
#include <string>

struct qvdoc_run_limits {
    // PAGEWELL_RUN_TIME_LIMIT, seconds: the run stops at its next loop pass,
    // call or element written past it.
    double time_seconds = 600;
    // PAGEWELL_PAGE_SIZE_LIMIT, MiB: the most bytes the page may grow to.
    double page_mib = 1024;

    std::uint64_t page_bytes() const;
};

qvdoc_run_limits qvdoc_read_run_limits();

// The positive number the setting name holds; fallback when it is unset or
// holds anything else.
double qvdoc_limit_setting(const char* name, double fallback);

// Why a run stopped at its time limit or at its page size limit, for the log.
std::string qvdoc_time_limit_reason(const qvdoc_run_limits& limits);
std::string qvdoc_page_limit_reason(const qvdoc_run_limits& limits);
