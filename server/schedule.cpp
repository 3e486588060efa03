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

// mktime of a date at a time of day, the library choosing daylight saving;
// false when it fails or the time does not fit the task's 32-bit times.
bool local_time_at(const std::tm& date, long long hour, long long minute, long long second, std::uint32_t& out) {
    std::tm t = date;
    if (hour > INT_MAX || hour < INT_MIN) return false;
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    t.tm_isdst = -1;
    errno = 0;
    std::time_t v = std::mktime(&t);
    if (v == static_cast<std::time_t>(-1) && errno != 0) return false;
    if (v < 0 || v > static_cast<std::time_t>(UINT32_MAX)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The first shift start of a date later than now; 0 none, -1 a failed conversion.
int first_shift_after(const std::tm& date, std::uint32_t now, const qvdoc_shift_table& shifts, std::uint32_t& out) {
    for (std::int32_t e : shifts.entries()) {
        // Entries outside the day (only a hand-edited file has them) fall on the day
        // before or after, as mktime normalises the fields.
        std::uint32_t t;
        if (!local_time_at(date, e / 60, e % 60, 0, t)) return -1;
        if (t > now) {
            out = t;
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::uint32_t compute_next_run(const qvdoc_task_settings& s, std::uint32_t now, const qvdoc_shift_table& shifts) {
    if (!(s.Flags & TF_SCHEDULED)) return 0;

    std::time_t now_t = static_cast<std::time_t>(now);
    std::tm today{};
    if (!localtime_r(&now_t, &today)) return 0;
    std::tm tomorrow = today;
    tomorrow.tm_mday += 1;
    tomorrow.tm_isdst = -1;
    errno = 0;
    if (std::mktime(&tomorrow) == static_cast<std::time_t>(-1) && errno != 0) return 0;

    bool today_ok = true, tomorrow_ok = true;
    if (s.WdMask || s.MdMask) {
        today_ok = weekday_allowed(s.WdMask, today.tm_wday) && monthday_allowed(s.MdMask, today.tm_mday);
        tomorrow_ok = weekday_allowed(s.WdMask, tomorrow.tm_wday) && monthday_allowed(s.MdMask, tomorrow.tm_mday);
    }
    if (!today_ok && !tomorrow_ok) return 0;

    std::uint32_t midnight_tomorrow, midnight_today;
    if (!local_time_at(today, 0, 0, 0, midnight_today) || !local_time_at(tomorrow, 0, 0, 0, midnight_tomorrow))
        return 0;

    std::uint32_t start = s.Start >= 86400 ? 0 : s.Start;
    std::uint32_t T, T2;
    if (!local_time_at(today, start / 3600, (start / 60) % 60, start % 60, T) ||
        !local_time_at(tomorrow, start / 3600, (start / 60) % 60, start % 60, T2))
        return 0;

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
    if (s.Flags & TF_SHIFTS) {
        std::uint32_t t = 0;
        if (today_ok) {
            int r = first_shift_after(today, now, shifts, t);
            if (r < 0) return 0;
            if (r > 0) return t;
        }
        if (!tomorrow_ok) return 0;
        int r = first_shift_after(tomorrow, now, shifts, t);
        return r > 0 ? t : 0;
    }
    if (s.Flags & TF_DAILY) {
        if (today_ok && now < T) return T;
        if (tomorrow_ok && now < T2) return T2;
        return 0;
    }
    return 0;
}
