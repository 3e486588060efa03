/*
 * Folds single values or whole accumulators into running sums and extremes; count changes last,
 * since a zero count marks the first value.
 */
#include "lang/xfn_stat.h"

void xfn_stat_accumulator::add(double x) noexcept {
    sum += x;
    sum_sq += x * x;
    if (count == 0.0 || x > maximum) {
        maximum = x;
        time_max = 0.0;
    }
    // Negated so that a NaN becomes the minimum and the next value replaces it; the maximum
    // ignores NaNs after the first value.
    if (count == 0.0 || !(x >= minimum)) {
        minimum = x;
        time_min = 0.0;
    }
    count += 1.0;
}

void xfn_stat_accumulator::merge(const xfn_stat_accumulator& o) noexcept {
    sum += o.sum;
    sum_sq += o.sum_sq;
    // Its extremes are placeholders when it took no value.
    if (o.count != 0.0) {
        if (count == 0.0 || o.maximum > maximum) {
            maximum = o.maximum;
            time_max = o.time_max;
        }
        if (count == 0.0 || !(o.minimum >= minimum)) {
            minimum = o.minimum;
            time_min = o.time_min;
        }
    }
    count += o.count;
}
