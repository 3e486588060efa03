// A scheduled task's settings, for the schedule's tests and benchmarks.
#pragma once

#include <cstdint>

#include "server/task.h"

// Run by schedule of that kind (TF_DAILY, TF_PERIODIC, TF_SHIFTS), with its
// start, period and day masks.
inline qvdoc_task_settings scheduled(std::uint32_t kind, std::uint32_t start, std::uint32_t period = 0,
                                     std::uint32_t wd = 0, std::uint32_t md = 0) {
    qvdoc_task_settings s;
    s.reset();
    s.Flags = TF_SCHEDULED | kind;
    s.Start = start;
    s.Period = period;
    s.WdMask = wd;
    s.MdMask = md;
    return s;
}
