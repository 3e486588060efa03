/*
 * Reads a run's limits from the environment, words the reasons for stopping, and keeps the limits
 * in force on the current thread. Each scope links to the one outside it through a thread-local
 * pointer, so the innermost scope answers when the current limits are asked for.
 */
#include "server/run_limits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>

#include "platform/setting/setting.h"

namespace {
constexpr double mib = 1024.0 * 1024.0;

thread_local const qvdoc_run_scope* t_run_scope = nullptr;

// Builds the text from its parts: a time limit of 600 gives "past the run time limit of 600 s
// (PAGEWELL_RUN_TIME_LIMIT)".
std::string reason(const char* what, double value, const char* unit, const char* setting) {
    char text[160];
    std::snprintf(text, sizeof text, "%s of %g %s (%s)", what, value, unit, setting);
    return text;
}

// The positive number the setting name holds; anything else keeps value as it was.
void positive_setting(const char* name, const char* unit, double& value) {
    setting_from_environment(number_setting<double>{name, setting_above_zero, std::numeric_limits<double>::max(), unit},
                             setting_junk::fall_back, value);
}
}  // namespace

qvdoc_run_limits qvdoc_read_run_limits() {
    qvdoc_run_limits limits;
    positive_setting("PAGEWELL_RUN_TIME_LIMIT", "seconds", limits.time_seconds);
    positive_setting("PAGEWELL_PAGE_SIZE_LIMIT", "MiB", limits.page_mib);
    std::int32_t memory_mib = qvdoc_run_limits::default_memory_mib;
    setting_from_environment(number_setting<std::int32_t>{"PAGEWELL_RUN_MEMORY_LIMIT", 1, INT32_MAX, "MiB"},
                             setting_junk::fall_back, memory_mib);
    // Widened before the shift, because 2048 MiB is already 2^31 bytes and would not fit 32 signed
    // bits.
    limits.memory_bytes = static_cast<std::size_t>(memory_mib) << 20;
    return limits;
}

std::uint64_t qvdoc_run_limits::page_bytes() const {
    // At least one byte; beyond any disk, no limit at all.
    const double bytes = std::ceil(page_mib * mib);
    // Tested before the cast, since converting a double too large for the integer type is
    // undefined.
    return bytes >= 0x1p62 ? 0 : static_cast<std::uint64_t>(bytes);
}

std::string qvdoc_time_limit_reason(const qvdoc_run_limits& limits) {
    return reason("past the run time limit", limits.time_seconds, "s", "PAGEWELL_RUN_TIME_LIMIT");
}

std::string qvdoc_page_limit_reason(const qvdoc_run_limits& limits) {
    return reason("page larger than the page size limit", limits.page_mib, "MiB", "PAGEWELL_PAGE_SIZE_LIMIT");
}

std::string qvdoc_memory_limit_reason(const qvdoc_run_limits& limits) {
    return reason("past the run memory limit", static_cast<double>(limits.memory_bytes >> 20), "MiB",
                  "PAGEWELL_RUN_MEMORY_LIMIT");
}

// The time is capped at 1e9 seconds, about 31 years, because a huge setting would overflow the
// clock's integer ticks; 64-bit nanoseconds end near 9.2e9 seconds.
qvdoc_run_scope::qvdoc_run_scope(const qvdoc_run_limits& limits)
    : limits_(limits),
      memory_(limits.memory_bytes),
      clock_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(limits.time_seconds, 1e9)))),
      outer_(t_run_scope) {
    t_run_scope = this;
}

// Puts the outer scope back, so scopes have to end on the thread that made them, in reverse order.
qvdoc_run_scope::~qvdoc_run_scope() { t_run_scope = outer_; }

qvdoc_run_limits qvdoc_current_run_limits() { return t_run_scope ? t_run_scope->limits() : qvdoc_read_run_limits(); }

bool qvdoc_in_run_scope() { return t_run_scope != nullptr; }
