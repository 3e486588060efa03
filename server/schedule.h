// Next-run times from a task's schedule, and the shift table they may use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/task.h"

// Shift starts in minutes after local midnight, ascending, without duplicates.
class qvdoc_shift_table {
public:
    qvdoc_shift_table() { reset(); }

    // The defaults 00:00 and 12:00.
    void reset();
    // One "%d:%d" start a line; other lines are ignored. A file that cannot be
    // opened gives the defaults and false; one without an entry gives an empty table.
    bool load(const std::string& path);
    // "shifts.lst" in the program's folder.
    bool load();
    // Adds an entry in order (no duplicates).
    void insert(std::int32_t minutes);

    const std::vector<std::int32_t>& entries() const { return entries_; }

private:
    std::vector<std::int32_t> entries_;
};

std::string shift_file_path();

// weekday 0 is Sunday; mask bit 0 is Monday ... bit 6 Sunday; no bit of 0-6 set: every day.
bool weekday_allowed(std::uint32_t mask, int weekday) noexcept;
// mask bit 0 is day 1 ... bit 30 day 31; no bit of 0-30 set: every day.
bool monthday_allowed(std::uint32_t mask, int monthday) noexcept;

// The first run after now that the settings plan, in local time; 0 for none.
// A local time that the clocks show twice is its first instant. last_run: the
// task's last run (0 none); a daily or shift time at or before it, within the
// day before it, has run already and is not planned again.
std::uint32_t compute_next_run(const qvdoc_task_settings& settings, std::uint32_t now,
                               const qvdoc_shift_table& shifts, std::uint32_t last_run = 0);

// The latest time that compute_next_run can give from now (UINT32_MAX when the
// settings set no bound): a planned time beyond it was planned before the
// clock went back.
std::uint32_t latest_next_run(const qvdoc_task_settings& settings, std::uint32_t now,
                              const qvdoc_shift_table& shifts);
