#include "server/schedule.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/ascii.h"
#include "core/numtext.h"
#include "core/text_file.h"
#include "server/program_path.h"

void qvdoc_shift_table::reset() { entries_ = {0, 720}; }

void qvdoc_shift_table::insert(std::int32_t minutes) {
    auto it = entries_.begin();
    while (it != entries_.end() && *it < minutes) ++it;
    if (it != entries_.end() && *it == minutes) return;
    entries_.insert(it, minutes);
}

namespace {

// One "%d" as scanf reads it: blanks, a sign, digits; false when nothing converts
// or the number does not fit 32 bits.
bool scan_int(const char*& p, long long& out) {
    const char* q = p;
    while (is_ascii_blank(static_cast<unsigned char>(*q))) ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    long long v = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        v = v * 10 + (*q - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    v = neg ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    out = v;
    p = q;
    return true;
}

// "%d:%d" of a line.
bool parse_shift_line(const std::string& line, std::int32_t& minutes) {
    const char* p = line.c_str();
    long long h, m;
    if (!scan_int(p, h) || *p != ':') return false;
    ++p;
    if (!scan_int(p, m)) return false;
    long long v = h * 60 + m;
    if (v > INT_MAX || v < INT_MIN) return false;
    minutes = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

bool qvdoc_shift_table::load(const std::string& path) {
    entries_.clear();
    std::string text;
    if (!read_text_file(path, text)) {
        reset();
        return false;
    }
    // Lines are taken in pieces of at most 79 characters, as the 80-character
    // line buffer takes them.
    std::string line;
    auto flush = [&] {
        std::int32_t minutes;
        if (parse_shift_line(line, minutes)) insert(minutes);
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        line.push_back(c);
        if (c == '\n' || line.size() == 79) flush();
    }
    if (!line.empty()) flush();
    return true;
}

std::string shift_file_path() { return program_file_path("shifts.lst"); }

bool qvdoc_shift_table::load() { return load(shift_file_path()); }

bool weekday_allowed(std::uint32_t mask, int weekday) noexcept {
    if ((mask & 0x7F) == 0) return true;
    int bit = weekday == 0 ? 6 : weekday - 1;
    if (bit < 0 || bit > 6) return false;
    return (mask >> bit) & 1;
}

bool monthday_allowed(std::uint32_t mask, int monthday) noexcept {
    if ((mask & 0x7FFFFFFF) == 0) return true;
    if (monthday < 1 || monthday > 31) return false;
    return (mask >> (monthday - 1)) & 1;
}

namespace {

bool same_wall_time(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The UTC offset a day before t, in effect before any change of the clocks
// that could make the wall time of t show twice.
bool offset_a_day_before(std::time_t t, long& offset) {
    std::time_t before = t - 86400;
    std::tm b{};
    if (!localtime_r(&before, &b)) return false;
    offset = b.tm_gmtoff;
    return true;
}

bool fits_task_time(std::time_t v, std::uint32_t& out) {
    if (v < 0 || v > static_cast<std::time_t>(UINT32_MAX)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// One local date and the times on it. Conversions are mktime's, the library
// choosing daylight saving and normalising fields out of range, with one
// exception: where the clocks went back, a wall time shows twice and the
// library gives either instant, after what it converted last. The first is
// taken always, so a time of day planned on different days is one instant.
class local_date {
public:
    // Converts the date's midnight. previous: the day before, converted
    // already, or null; a day of 86400 seconds at one offset after it means no
    // change of the clocks in between, so this midnight shows once.
    bool start(const std::tm& date, const local_date* previous) {
        date_ = date;
        std::tm r;
        if (!convert(0, 0, 0, midnight_, r)) return false;
        offset_ = r.tm_gmtoff;
        long before = offset_;
        if (!(previous && midnight_ - previous->midnight_ == 86400 && offset_ == previous->offset_) &&
            !offset_a_day_before(midnight_, before))
            return false;
        midnight_ = first_occurrence(midnight_, r, before, &offset_);
        return true;
    }

    // The first instant that shows the date at that time of day.
    bool at(long long hour, long long minute, long long second, std::uint32_t& out) const {
        std::time_t v;
        std::tm r;
        if (!convert(hour, minute, second, v, r)) return false;
        long long of_day = hour * 3600 + minute * 60 + second;
        // A time within the day shows twice only after a change of the clocks
        // later than midnight, so midnight's offset is the one before it.
        long before = offset_;
        if ((of_day < 0 || of_day >= 86400) && !offset_a_day_before(v, before)) return false;
        return fits_task_time(first_occurrence(v, r, before, nullptr), out);
    }

    bool midnight(std::uint32_t& out) const { return fits_task_time(midnight_, out); }

private:
    bool convert(long long hour, long long minute, long long second, std::time_t& v, std::tm& r) const {
        if (hour > INT_MAX || hour < INT_MIN) return false;
        r = date_;
        r.tm_hour = static_cast<int>(hour);
        r.tm_min = static_cast<int>(minute);
        r.tm_sec = static_cast<int>(second);
        r.tm_isdst = -1;
        errno = 0;
        v = std::mktime(&r);
        return !(v == static_cast<std::time_t>(-1) && errno != 0);
    }

    // v shows the wall time r at r's offset; with a larger offset before, the
    // same wall time may have shown first that much earlier.
    static std::time_t first_occurrence(std::time_t v, const std::tm& r, long before, long* offset) {
        if (before <= r.tm_gmtoff) return v;
        std::time_t earlier = v - (before - r.tm_gmtoff);
        std::tm e{};
        if (!localtime_r(&earlier, &e) || !same_wall_time(e, r)) return v;
        if (offset) *offset = e.tm_gmtoff;
        return earlier;
    }

    std::tm date_{};
    std::time_t midnight_ = 0;
    long offset_ = 0;  // at midnight
};

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month != 1) return days[month];
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
}

// The calendar date after a local date (31 December is followed by 1 January).
std::tm next_date(const std::tm& today) {
    std::tm t = today;
    t.tm_isdst = -1;
    t.tm_wday = (today.tm_wday + 1) % 7;
    if (t.tm_mday < days_in_month(today.tm_year + 1900, today.tm_mon)) {
        ++t.tm_mday;
    } else {
        t.tm_mday = 1;
        if (++t.tm_mon == 12) {
            t.tm_mon = 0;
            ++t.tm_year;
        }
    }
    return t;
}

// The first shift start of a date for which plannable holds; 0 none, -1 a failed conversion.
template <class Plannable>
int first_shift(const local_date& date, const qvdoc_shift_table& shifts, const Plannable& plannable,
                std::uint32_t& out) {
    for (std::int32_t e : shifts.entries()) {
        // Entries outside the day (only a hand-edited file has them) fall on the day
        // before or after, as mktime normalises the fields.
        std::uint32_t t;
        if (!date.at(e / 60, e % 60, 0, t)) return -1;
        if (plannable(t)) {
            out = t;
            return 1;
        }
    }
    return 0;
}

std::uint32_t start_of(const qvdoc_task_settings& s) { return s.Start >= 86400 ? 0 : s.Start; }

bool start_time(const local_date& date, std::uint32_t start, std::uint32_t& out) {
    return date.at(start / 3600, (start / 60) % 60, start % 60, out);
}

// Today and tomorrow in local time; false when now cannot be converted.
bool local_days(std::uint32_t now, std::tm& today, std::tm& tomorrow) {
    std::time_t now_t = static_cast<std::time_t>(now);
    if (!localtime_r(&now_t, &today)) return false;
    tomorrow = next_date(today);
    return true;
}

}  // namespace

std::uint32_t compute_next_run(const qvdoc_task_settings& s, std::uint32_t now, const qvdoc_shift_table& shifts,
                               std::uint32_t last_run) {
    if (!(s.Flags & TF_SCHEDULED)) return 0;

    std::tm today_tm, tomorrow_tm;
    if (!local_days(now, today_tm, tomorrow_tm)) return 0;

    bool today_ok = true, tomorrow_ok = true;
    if (s.WdMask || s.MdMask) {
        today_ok = weekday_allowed(s.WdMask, today_tm.tm_wday) && monthday_allowed(s.MdMask, today_tm.tm_mday);
        tomorrow_ok =
            weekday_allowed(s.WdMask, tomorrow_tm.tm_wday) && monthday_allowed(s.MdMask, tomorrow_tm.tm_mday);
    }
    if (!today_ok && !tomorrow_ok) return 0;

    local_date today, tomorrow;
    std::uint32_t midnight_today, midnight_tomorrow;
    if (!today.start(today_tm, nullptr) || !tomorrow.start(tomorrow_tm, &today) || !today.midnight(midnight_today) ||
        !tomorrow.midnight(midnight_tomorrow))
        return 0;

    std::uint32_t start = start_of(s);
    std::uint32_t T, T2;
    if (!start_time(today, start, T) || !start_time(tomorrow, start, T2)) return 0;

    if (s.Flags & TF_PERIODIC) {
        std::uint32_t P = s.Period ? s.Period : 1;
        std::uint32_t G = now < T ? (T - now) % P : P - ((now - T) % P);
        if (G == 0) G = P;
        std::uint64_t R64 = static_cast<std::uint64_t>(now) + G;
        if (R64 > UINT32_MAX) return 0;
        auto R = static_cast<std::uint32_t>(R64);
        if (R < midnight_tomorrow) return today_ok ? R : 0;
        if (!tomorrow_ok) return 0;
        return R < T2 ? R : T2;
    }

    // A time of day comes after now, and is not one that ran already: a clock
    // set back lives through the day before the last run again.
    auto plannable = [&](std::uint32_t t) {
        return t > now && !(last_run != 0 && t <= last_run && last_run - t < 86400);
    };
    if (s.Flags & TF_SHIFTS) {
        std::uint32_t t = 0;
        if (today_ok) {
            int r = first_shift(today, shifts, plannable, t);
            if (r < 0) return 0;
            if (r > 0) return t;
        }
        if (!tomorrow_ok) return 0;
        int r = first_shift(tomorrow, shifts, plannable, t);
        return r > 0 ? t : 0;
    }
    if (s.Flags & TF_DAILY) {
        if (today_ok && plannable(T)) return T;
        if (tomorrow_ok && plannable(T2)) return T2;
        return 0;
    }
    return 0;
}

std::uint32_t latest_next_run(const qvdoc_task_settings& s, std::uint32_t now, const qvdoc_shift_table& shifts) {
    constexpr std::uint32_t none = UINT32_MAX;
    if (!(s.Flags & TF_SCHEDULED)) return none;
    if (s.Flags & TF_PERIODIC) {
        std::uint64_t latest = static_cast<std::uint64_t>(now) + (s.Period ? s.Period : 1);
        return latest > UINT32_MAX ? none : static_cast<std::uint32_t>(latest);
    }
    if (!(s.Flags & (TF_SHIFTS | TF_DAILY))) return none;
    std::tm today_tm, tomorrow_tm;
    local_date today, tomorrow;
    if (!local_days(now, today_tm, tomorrow_tm) || !today.start(today_tm, nullptr) ||
        !tomorrow.start(tomorrow_tm, &today))
        return none;
    std::uint32_t latest = 0;
    if (s.Flags & TF_SHIFTS) {
        for (std::int32_t e : shifts.entries()) {
            std::uint32_t t;
            if (!tomorrow.at(e / 60, e % 60, 0, t)) return none;
            if (t > latest) latest = t;
        }
        return latest ? latest : none;
    }
    return start_time(tomorrow, start_of(s), latest) ? latest : none;
}
