// The operation objects of the math and statistics rows.
#pragma once

#include <cstdint>

#include "core/anyval.h"
#include "lang/evl_xfn.h"
#include "lang/xfn_stat.h"

// One math function: each member overrides the slots its function has; a slot
// it lacks makes the call fail without text.
class xfn_math {
public:
    virtual ~xfn_math() = default;
    virtual bool apply0(anyval& result) const;
    virtual bool apply_double(double x, anyval& result) const;
    virtual bool apply_int(std::int32_t a, anyval& result) const;
    virtual bool apply2(double x, double y, anyval& result) const;
    // The shared body: dispatch by argument count and kind.
    bool call(evl_call_frame* frame) const;
};

// One statistics function: what it answers from the accumulated arguments.
class xfn_stat {
public:
    virtual ~xfn_stat() = default;
    virtual double result(const xfn_stat_accumulator& acc) const = 0;
    // The shared body: accumulate every argument, answer result().
    bool call(evl_call_frame* frame) const;
};

// The sum of squared deviations from the mean; rounding can make it a hair
// below zero for equal values, which must not become a NaN under a root.
double xfn_stat_deviation_sum(const xfn_stat_accumulator& acc);
