#include "tests/fuzz/lang_loopdiff/loopdiff_case.h"

#include "lang/evl_expr.h"
#include "tests/tools/loopdiff_lib.h"

namespace {
// Passes of all loops of one evaluation, counted through their nesting; the
// harness evaluates each text nine times.
constexpr std::int64_t max_passes = 256;
constexpr std::size_t max_size = 4096;
}  // namespace

bool loopdiff_fuzz_case(const std::uint8_t* data, std::size_t size, std::string* report) {
    if (size > max_size) return true;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!loopdiff_bounded(text, max_passes)) return true;
    // Element stores may not grow anything large.
    const std::size_t old_cap = evl_element_cap();
    evl_set_element_cap(4096);
    std::string found = loopdiff_check(text);
    evl_set_element_cap(old_cap);
    if (found.empty()) return true;
    if (report) *report = std::move(found);
    return false;
}
