/*
 * Answers function calls that round, step, build and format times. The rounding and stepping
 * handlers share one body: it breaks the time into local calendar fields, lets the virtual adjust
 * change them, and has mktime turn them back into seconds. Fields may leave their calendar range
 * on the way, because mktime carries the excess into the larger ones. Failures go back through the
 * frame as short texts, results as floats or strings.
 */
#include "lang/xfn_time.h"

#include <climits>
#include <cstring>

#include "lang/evl_format.h"
#include "lang/xfn_handlers.h"
#include "lang/xfn_util.h"

namespace {

// Adds in 64 bits; false when the field would leave the range of int.
bool shift_field(int& field, std::int64_t by) {
    const std::int64_t v = static_cast<std::int64_t>(field) + by;
    if (v < INT_MIN || v > INT_MAX) return false;
    field = static_cast<int>(v);
    return true;
}

// mktime of local time, limited to the times the system keeps: 0 to 2^31 - 1.
bool local_seconds(std::tm& t, std::int64_t& out) {
    // mktime also normalizes t in place. Its failure value -1 falls under the same test as times
    // before 1970.
    const std::time_t s = std::mktime(&t);
    if (s < 0 || static_cast<std::int64_t>(s) > INT32_MAX) return false;
    out = static_cast<std::int64_t>(s);
    return true;
}

enum class unit_kind { none, year, month, week, day, hour, minute, second };

// The match is exact and case-sensitive: "DAY" is found, "day" gives none, which both adjust
// methods turn into a failure.
unit_kind unit_of(const char* u) {
    static const struct {
        const char* name;
        unit_kind kind;
    } units[] = {{"YR", unit_kind::year},  {"MON", unit_kind::month},  {"WK", unit_kind::week},
                 {"DAY", unit_kind::day},  {"HR", unit_kind::hour},    {"MIN", unit_kind::minute},
                 {"SEC", unit_kind::second}};
    for (const auto& e : units)
        if (std::strcmp(e.name, u) == 0) return e.kind;
    return unit_kind::none;
}

// Moves t by n of the unit; a week is 7 days.
bool move_by(std::tm& t, unit_kind k, std::int64_t n) {
    switch (k) {
        case unit_kind::year: return shift_field(t.tm_year, n);
        case unit_kind::month: return shift_field(t.tm_mon, n);
        // The two bounds keep 7 * n from overflowing 64 bits before shift_field checks the sum
        // against int.
        case unit_kind::week: return n >= INT64_MIN / 7 && n <= INT64_MAX / 7 && shift_field(t.tm_mday, 7 * n);
        case unit_kind::day: return shift_field(t.tm_mday, n);
        case unit_kind::hour: return shift_field(t.tm_hour, n);
        case unit_kind::minute: return shift_field(t.tm_min, n);
        case unit_kind::second: return shift_field(t.tm_sec, n);
        default: return false;
    }
}

}  // namespace

// Each case falls through to clear the smaller fields too. With "MON" and n = -1, 15 March 10:20
// becomes 1 March 00:00, then 1 February 00:00.
bool xfn_rtime::adjust(std::tm& t, const char* unit, std::int64_t n) const {
    const unit_kind k = unit_of(unit);
    switch (k) {
        case unit_kind::year: t.tm_mon = 0; [[fallthrough]];
        case unit_kind::month: t.tm_mday = 1; [[fallthrough]];
        case unit_kind::week:
        case unit_kind::day: t.tm_hour = 0; [[fallthrough]];
        case unit_kind::hour: t.tm_min = 0; [[fallthrough]];
        case unit_kind::minute: t.tm_sec = 0; break;
        case unit_kind::second: break;
        default: return false;
    }
    // The week begins on Sunday.
    if (k == unit_kind::week && !shift_field(t.tm_mday, -static_cast<std::int64_t>(t.tm_wday))) return false;
    return move_by(t, k, n);
}

// The smaller fields stay as they are, so a month step can spill over: 31 March less one month is
// 31 February, which mktime turns into 2 or 3 March.
bool xfn_dtime::adjust(std::tm& t, const char* unit, std::int64_t n) const { return move_by(t, unit_of(unit), n); }

bool xfn_time_round::call(evl_call_frame* frame) const {
    xfn_args args(frame);
    if (args.size() != 2 && args.size() != 3) return xfn_fail(frame, "#[RD]TIME:ARGS#");
    const std::int32_t secs = value_to_time(args.at(0), nullptr);
    if (secs < 0) return xfn_fail(frame, "#BAD_TIME#");
    const std::time_t tt = secs;
    std::tm local{};
    if (!localtime_r(&tt, &local)) return xfn_fail(frame, "#BAD_TIME#");
    const std::string* unit = args[1] ? args[1]->get_string() : nullptr;
    if (!unit) return xfn_fail(frame, "#[RD]TIME:ERR#");
    // Without a third argument n stays 0: RTIME then only truncates and DTIME moves nothing, but
    // the unit must still be known.
    std::int64_t n = 0;
    if (args.size() == 3) {
        std::int32_t count;
        if (!args[2] || !args[2]->get_int(count)) return xfn_fail(frame, "#[RD]TIME:IDX#");
        // A count goes back in time; negated in 64 bits, so the smallest integer is no trap.
        n = -static_cast<std::int64_t>(count);
    }
    std::tm t = local;
    // Makes mktime work out daylight saving for the new date; the flag of the old date would put
    // the result an hour off after a step across a clock change.
    t.tm_isdst = -1;
    if (!adjust(t, unit->c_str(), n)) return xfn_fail(frame, "#[RD]TIME:ERR#");
    std::int64_t out;
    if (!local_seconds(t, out)) return xfn_fail(frame, "#[RD]TIME:ERR#");
    return xfn_done_float(frame, static_cast<double>(out));
}

// The handler objects hold no state, so a temporary per call is enough; its type picks the adjust
// that call() runs.
bool xfn_rtime_fn(void*, evl_call_frame* frame) { return xfn_rtime().call(frame); }
bool xfn_dtime_fn(void*, evl_call_frame* frame) { return xfn_dtime().call(frame); }

bool xfn_mktime(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() == 0) return xfn_fail(frame, "#MKTIME:ARG#");
    // Arguments left out keep these defaults, so a lone year means 1 January 00:00:00; those after
    // the seventh are ignored.
    std::int32_t field[7] = {0, 1, 1, 0, 0, 0, 0};  // year, month, day, hour, minute, second, ms
    const std::size_t given = args.size() < 7 ? args.size() : 7;
    for (std::size_t i = 0; i < given; ++i)
        if (!args[i] || !args[i]->get_int(field[i])) return xfn_fail(frame, "#MKTIME:ARG#");
    std::tm t{};
    t.tm_mday = 1;
    t.tm_isdst = -1;
    // year - 1900 and month - 1 in 64 bits: the extremes do not fit an int.
    if (!shift_field(t.tm_year, static_cast<std::int64_t>(field[0]) - 1900) ||
        !shift_field(t.tm_mon, static_cast<std::int64_t>(field[1]) - 1))
        return xfn_fail(frame, "#MKTIME:BAD_TIME#");
    // Day and clock fields go in unchecked and mktime carries them: month 3 with day 0 is the last
    // day of February.
    t.tm_mday = field[2];
    t.tm_hour = field[3];
    t.tm_min = field[4];
    t.tm_sec = field[5];
    std::int64_t secs;
    if (!local_seconds(t, secs)) return xfn_fail(frame, "#MKTIME:BAD_TIME#");
    // Milliseconds are added after the conversion, without a limit: 1500 adds 1.5 seconds.
    return xfn_done_float(frame, static_cast<double>(secs) + field[6] * 0.001);
}

bool xfn_timestr(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2) return xfn_fail(frame, "#TIMESTR():ARGS");
    const std::string* format = args[0] ? args[0]->get_string() : nullptr;
    if (!format) return xfn_fail(frame, "#TIMESTR():FMT#");
    if (!args[1]) return xfn_fail(frame, "#TIMESTR():VAL#");
    char buf[1024];
    const int n = format_time_ms(buf, sizeof buf, format->c_str(), args.at(1));
    if (n < 0) return xfn_fail(frame, "#TIMESTR():ERR#");
    // The string takes its length from n, so a terminator in buf is not needed.
    return xfn_done(frame, anyval_make_string(std::string(buf, static_cast<std::size_t>(n))));
}

bool xfn_format(void*, evl_call_frame* frame) {
    xfn_args args(frame);
    if (args.size() != 2) return xfn_fail(frame, "#FORMAT():ARGS#");
    const std::string* format = args[0] ? args[0]->get_string() : nullptr;
    if (!format) return xfn_fail(frame, "#FORMAT():FMT#");
    if (!args[1]) return xfn_fail(frame, "#FORMAT():VAL");
    char buf[1024];
    const int n = format_one_value(buf, sizeof buf, format->c_str(), args.at(1));
    // The format is read as the run's work, and gives nothing past its time limit.
    if (n < 0) return xfn_fail(frame, run_clock_expired() ? evl_time_spent_text : "#FORMAT():ERR#");
    return xfn_done(frame, anyval_make_string(std::string(buf, static_cast<std::size_t>(n))));
}
