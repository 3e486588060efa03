#include "platform/gdi/gdi_types.h"

std::int32_t MulDiv(std::int32_t number, std::int32_t numerator, std::int32_t denominator) noexcept {
    if (denominator == 0) return -1;
    std::int64_t product = static_cast<std::int64_t>(number) * numerator;
    std::int64_t q = product / denominator;
    std::int64_t r = product % denominator;
    // Half away from zero: a remainder of at least half the divisor moves the
    // quotient one further from zero, in the direction of the exact result.
    if (2 * (r < 0 ? -r : r) >= (denominator < 0 ? -static_cast<std::int64_t>(denominator) : denominator))
        q += ((product < 0) != (denominator < 0)) ? -1 : 1;
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return static_cast<std::int32_t>(q);
}
