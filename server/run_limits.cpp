#include "server/run_limits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "core/ascii.h"
#include "core/numtext.h"

namespace {
constexpr double mib = 1024.0 * 1024.0;

thread_local const qvdoc_run_scope* t_run_scope = nullptr;

std::string reason(const char* what, double value, const char* unit, const char* setting) {
    char text[160];
    std::snprintf(text, sizeof text, "%s of %g %s (%s)", what, value, unit, setting);
    return text;
}

// A setting in MiB: a positive whole number, else the default.
std::size_t mib_setting(const char* name, std::size_t fallback_mib) {
    const char* text = std::getenv(name);
    std::int32_t value = 0;
    if (!text || !parse_int_strict(text, value) || value <= 0) value = static_cast<std::int32_t>(fallback_mib);
    return static_cast<std::size_t>(value) << 20;
}
}  // namespace

double qvdoc_limit_setting(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    while (end && is_ascii_blank(static_cast<unsigned char>(*end))) ++end;
    if (end == text || *end || !std::isfinite(v) || v <= 0) return fallback;
    return v;
}

qvdoc_run_limits qvdoc_read_run_limits() {
    qvdoc_run_limits limits;
    limits.time_seconds = qvdoc_limit_setting("PAGEWELL_RUN_TIME_LIMIT", limits.time_seconds);
    limits.page_mib = qvdoc_limit_setting("PAGEWELL_PAGE_SIZE_LIMIT", limits.page_mib);
    limits.memory_bytes = mib_setting("PAGEWELL_RUN_MEMORY_LIMIT", qvdoc_run_limits::default_memory_mib);
    return limits;
}

std::uint64_t qvdoc_run_limits::page_bytes() const {
    // At least one byte; beyond any disk, no limit at all.
    const double bytes = std::ceil(page_mib * mib);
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

qvdoc_run_scope::qvdoc_run_scope(const qvdoc_run_limits& limits)
    : limits_(limits),
      memory_(limits.memory_bytes),
      clock_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(limits.time_seconds, 1e9)))),
      outer_(t_run_scope) {
    t_run_scope = this;
}

qvdoc_run_scope::~qvdoc_run_scope() { t_run_scope = outer_; }

qvdoc_run_limits qvdoc_current_run_limits() { return t_run_scope ? t_run_scope->limits() : qvdoc_read_run_limits(); }

bool qvdoc_in_run_scope() { return t_run_scope != nullptr; }
