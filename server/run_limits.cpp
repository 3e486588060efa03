#include "server/run_limits.h"

#include <cstdint>
#include <cstdlib>

#include "core/numtext.h"

namespace {

// A setting in MiB: a positive whole number, else the default.
std::size_t mib_setting(const char* name, std::size_t fallback_mib) {
    const char* text = std::getenv(name);
    std::int32_t mib = 0;
    if (!text || !parse_int_strict(text, mib) || mib <= 0) mib = static_cast<std::int32_t>(fallback_mib);
    return static_cast<std::size_t>(mib) << 20;
}

}  // namespace

qvdoc_run_limits qvdoc_read_run_limits() {
    qvdoc_run_limits limits;
    limits.memory_bytes = mib_setting("PAGEWELL_RUN_MEMORY_LIMIT", qvdoc_run_limits::default_memory_mib);
    return limits;
}
