// The rounding and stepping of local times behind RTIME and DTIME.
#pragma once

#include <cstdint>
#include <ctime>

#include "lang/evl_xfn.h"

class xfn_time_round {
public:
    virtual ~xfn_time_round() = default;
    // Moves t by n units ("YR", "MON", "WK", "DAY", "HR", "MIN", "SEC"); false
    // for an unknown unit or a field pushed out of range.
    virtual bool adjust(std::tm& t, const char* unit, std::int64_t n) const = 0;
    // The shared body of RTIME and DTIME.
    bool call(evl_call_frame* frame) const;
};

// Truncates to the start of the unit, then moves by n units.
class xfn_rtime final : public xfn_time_round {
public:
    bool adjust(std::tm& t, const char* unit, std::int64_t n) const override;
};

// Moves by n units.
class xfn_dtime final : public xfn_time_round {
public:
    bool adjust(std::tm& t, const char* unit, std::int64_t n) const override;
};
