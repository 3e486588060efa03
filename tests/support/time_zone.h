// A time zone pinned for a test, and local calendar times in it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Central European time with its daylight-saving rules.
inline constexpr const char* k_central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
// The same rules from the system's zone data.
inline constexpr const char* k_rome = "Europe/Rome";

// Sets TZ for its lifetime and gives back what was there.
class time_zone_scope {
public:
    explicit time_zone_scope(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~time_zone_scope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    time_zone_scope(const time_zone_scope&) = delete;
    time_zone_scope& operator=(const time_zone_scope&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A local calendar time as seconds since 1970, daylight saving left to the C library.
inline std::time_t local_time_at(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
}
