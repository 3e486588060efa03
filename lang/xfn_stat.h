// Statistics sums and extremes, and the value that carries them between functions.
#pragma once

#include "core/anyval.h"

// Starts with every field 0.0.
struct xfn_stat_accumulator {
    double count = 0.0;  // values; seconds covered for time-weighted statistics
    double sum = 0.0;
    double sum_sq = 0.0;
    double maximum = 0.0;
    double minimum = 0.0;
    double time_max = 0.0;  // seconds since 1970 of the maximum; 0.0 for plain numbers
    double time_min = 0.0;

    // One plain value; an equal value keeps the earlier extreme and its time.
    void add(double x) noexcept;
    // Another accumulator. One that took no value leaves the extremes alone.
    void merge(const xfn_stat_accumulator& other) noexcept;
};

// What the runtime's statistics functions answer: a float (the count) that
// carries a whole accumulator. The statistics functions recognise it by its
// dynamic type.
class evl_stat_value : public anyval_imp_float {
public:
    evl_stat_value() noexcept = default;
    // A new value with every field 0.0, holding its creator's reference.
    static evl_stat_value* create() { return rc_new<evl_stat_value>(); }
    void clear() override {
        value = 0.0;
        acc = xfn_stat_accumulator{};
    }

    xfn_stat_accumulator acc;
};
