// The bound of the language's loops in the fuzz targets (the objects are built
// with PW_FUZZ_STEP_BUDGET): every pass of every loop, in the tree walk and in
// the loop code, spends a step, and once the steps are spent every further pass
// fails its loop with "#LOOP:STEPS#". So loops of any shape run, however long
// their text makes them, and a case still ends quickly.
#pragma once

#include <cstdint>

// Steps left from now on; 0 or below: no bound (the start).
void fuzz_set_step_budget(std::int64_t steps) noexcept;
// Passes refused since the last call of fuzz_set_step_budget.
std::int64_t fuzz_steps_refused() noexcept;
