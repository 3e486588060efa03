#include "server/run_limits.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/ascii.h"

namespace {
constexpr double mib = 1024.0 * 1024.0;

std::string reason(const char* what, double value, const char* unit, const char* setting) {
    char text[160];
    std::snprintf(text, sizeof text, "%s of %g %s (%s)", what, value, unit, setting);
    return text;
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
