// Long texts compared and searched in pieces, as the C string functions read
// them (each up to its first NUL byte), with the work counted into a meter:
// a call over texts of any length stops at the run's time limit. Each answers
// false when the meter says the run is past it, its result then unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/run_clock.h"

// s up to its first NUL byte.
bool xfn_c_text(const std::string& s, run_clock_meter& meter, std::string_view& out);
// Whether the C text of c is text (a C text itself: it holds no NUL).
bool xfn_c_equal(std::string_view text, const std::string& c, run_clock_meter& meter, bool& equal);
// -1, 0 or 1 as strcmp orders the C texts of a and b.
bool xfn_c_order(const std::string& a, const std::string& b, run_clock_meter& meter, int& order);
// The offset of the first occurrence of sub in s, or -1.
bool xfn_find_text(std::string_view s, std::string_view sub, run_clock_meter& meter, std::int64_t& at);
