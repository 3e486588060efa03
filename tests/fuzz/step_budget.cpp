/*
 * Counts loop passes down per thread: setting a budget clears the refusals, and while it bounds, a
 * query spends a step or, with none left, is refused.
 */
#include "tests/fuzz/step_budget.h"

#include "lang/evl_expr.h"

namespace {
thread_local std::int64_t t_left = 0;
thread_local bool t_bounded = false;
thread_local std::int64_t t_refused = 0;
}  // namespace

void fuzz_set_step_budget(std::int64_t steps) noexcept {
    t_bounded = steps > 0;
    t_left = steps;
    t_refused = 0;
}

std::int64_t fuzz_steps_refused() noexcept { return t_refused; }

bool evl_fuzz_step_spent() noexcept {
    if (!t_bounded) return false;
    if (t_left > 0) {
        --t_left;
        return false;
    }
    ++t_refused;
    return true;
}
