// The budgets of one run, read alike by a task run and by the render tool
// at the start of every run, so a changed setting holds from the next run.
#pragma once

#include <cstddef>

#include "core/rc.h"

struct qvdoc_run_limits {
    // PAGEWELL_RUN_MEMORY_LIMIT, in MiB: what the run's strings and lists
    // may hold; past it the expression that asked fails with "#MEMORY#".
    static constexpr std::size_t default_memory_mib = 1024;
    std::size_t memory_bytes = default_memory_mib << 20;
};

// The settings from the environment; a setting that is missing or not a
// positive whole number keeps its default.
qvdoc_run_limits qvdoc_read_run_limits();

// Holds a run's budgets on the calling thread for its scope.
class qvdoc_run_scope {
public:
    explicit qvdoc_run_scope(const qvdoc_run_limits& limits = qvdoc_read_run_limits()) : memory_(limits.memory_bytes) {}

private:
    held_bytes_budget memory_;
};
