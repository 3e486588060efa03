#include "lang/xfn_text.h"

#include <algorithm>
#include <cstring>

namespace {
// The piece done between two looks at the meter: small enough to be done in
// microseconds, large enough for the library's scans to run at full speed.
constexpr std::size_t piece = std::size_t{64} << 10;
}  // namespace

bool xfn_c_text(const std::string& s, run_clock_meter& meter, std::string_view& out) {
    for (std::size_t at = 0; at < s.size(); at += piece) {
        const std::size_t n = std::min(piece, s.size() - at);
        if (const void* nul = std::memchr(s.data() + at, 0, n)) {
            out = std::string_view(s.data(), static_cast<std::size_t>(static_cast<const char*>(nul) - s.data()));
            return true;
        }
        if (meter.bytes(n)) return false;
    }
    out = s;
    return true;
}

bool xfn_c_equal(std::string_view text, const std::string& c, run_clock_meter& meter, bool& equal) {
    // c's C text is text exactly when c starts with it and ends or has its
    // first NUL right after it (text holds none).
    if (c.size() < text.size() || (c.size() > text.size() && c[text.size()] != '\0')) {
        equal = false;
        return !meter.elements(1);
    }
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t n = std::min(piece, text.size() - at);
        if (std::memcmp(text.data() + at, c.data() + at, n) != 0) {
            equal = false;
            return !meter.elements(1);
        }
        if (meter.bytes(n)) return false;
    }
    equal = true;
    return !meter.elements(1);
}

bool xfn_c_order(const std::string& a, const std::string& b, run_clock_meter& meter, int& order) {
    // Both texts end in a NUL: up to the shorter one's, the C texts are all
    // there is to compare.
    const std::size_t n = std::min(a.size(), b.size()) + 1;
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    for (std::size_t at = 0;; at += piece) {
        const std::size_t len = std::min(piece, n - at);
        // A NUL of a ends the comparison there; memcmp orders bytes unsigned, as strcmp does.
        const void* nul = std::memchr(pa + at, 0, len);
        const std::size_t upto = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - (pa + at)) + 1 : len;
        const int c = std::memcmp(pa + at, pb + at, upto);
        if (c != 0 || nul) {
            order = c < 0 ? -1 : (c > 0 ? 1 : 0);
            return !meter.elements(1);
        }
        // Not reached past the shorter text's NUL: there b differs from a, or a ends.
        if (meter.bytes(2 * len)) return false;
    }
}

bool xfn_find_text(std::string_view s, std::string_view sub, run_clock_meter& meter, std::int64_t& at) {
    at = -1;
    if (sub.empty()) {
        at = 0;
        return true;
    }
    // Windows of the text that overlap by the length of sub less one, so each
    // place is tried in exactly one; at least as long as sub, so that the
    // overlap costs at most as much again.
    const std::size_t step = std::max(piece, sub.size());
    for (std::size_t from = 0; from < s.size() && s.size() - from >= sub.size(); from += step) {
        const std::size_t window = std::min(s.size() - from, step + sub.size() - 1);
        if (const void* hit = memmem(s.data() + from, window, sub.data(), sub.size())) {
            at = static_cast<const char*>(hit) - s.data();
            return true;
        }
        if (meter.bytes(window)) return false;
    }
    return true;
}
