/*
 * Tests the planning of task runs, with local times fixed to one zone so that expected values hold
 * on machines set to other zones. Most cases are rows of a table holding settings, the present
 * moment and the expected next run, and a loop hands each row to compute_next_run. The result is
 * in seconds since the epoch, and 0 means that nothing is planned yet. Later tests chain plans
 * through planned_runs to cross the clock changes, give a last run to imitate a clock set back,
 * and check latest_next_run as an upper bound. The last two cover the day masks and the reading of
 * shift files.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <vector>

#include "server/schedule.h"
#include "tests/support/schedule_settings.h"
#include "tests/support/temp_env.h"
#include "tests/support/time_zone.h"

namespace {

// Central European time with its daylight-saving rules from the zone data,
// pinned for every case.
class ScheduleTest : public temp_env_test {
protected:
    // Reads the date as local time in the zone that zone_ sets, so it must not be called before
    // the fixture exists. A time that the clocks show twice has two possible answers, so the tests
    // build those by adding seconds to an unambiguous time.
    static std::uint32_t at(int y, int mo, int d, int h, int mi, int s = 0) {
        return static_cast<std::uint32_t>(local_time_at(y, mo, d, h, mi, s));
    }

    // A default table, which holds midnight and noon. The daily and periodic cases pass it just to
    // fill the argument.
    qvdoc_shift_table shifts_;
    std::string saved_tz_;
    bool had_tz_ = false;

private:
    // A member rather than a local in each test: it is built before a test body runs and lasts
    // until the fixture is destroyed, so the times in the case tables and the code under test
    // share one zone.
    time_zone_scope zone_{k_rome};
};

// Start and Period are in seconds, so 8 * H is 08:00 as a Start and eight hours as a Period.
constexpr std::uint32_t H = 3600;
// Bit 0 is Monday and bit 6 Sunday, unlike tm_wday, which counts from Sunday as 0. Tuesday is
// therefore 0x02, and ~0x02u & 0x7F allows each weekday but Tuesday. A mask of 0 restricts
// nothing.
constexpr std::uint32_t MON = 0x01, SAT = 0x20, SUN = 0x40;

// The grid runs both ways from Start within a day and begins anew at the next day's Start. With
// Start 10:00 and a period of 13 hours, the point after 23:00 would be 12:00 the next day, but
// that day's own 10:00 comes first and is taken. A grid point on an excluded day gives 0; the
// search does not go on to a later allowed day.
TEST_F(ScheduleTest, Periodic) {
    // 2026-12-15 is a Tuesday.
    struct {
        const char* what;
        qvdoc_task_settings s;
        std::uint32_t now, next;
    } cases[] = {
        {"grid through 08:00", scheduled(TF_PERIODIC, 8 * H, H), at(2026, 12, 15, 3, 30), at(2026, 12, 15, 4, 0)},
        {"on a grid point", scheduled(TF_PERIODIC, 8 * H, H), at(2026, 12, 15, 9, 0), at(2026, 12, 15, 10, 0)},
        {"past midnight: the earlier of R and T2", scheduled(TF_PERIODIC, 10 * H, 13 * H), at(2026, 12, 15, 23, 30),
         at(2026, 12, 16, 10, 0)},
        {"period 0 is one second", scheduled(TF_PERIODIC, 0, 0), at(2026, 12, 15, 12, 0, 7), at(2026, 12, 15, 12, 0, 8)},
        {"start 86400 is midnight", scheduled(TF_PERIODIC, 86400, 7 * H), at(2026, 12, 15, 6, 0), at(2026, 12, 15, 7, 0)},
        {"today excluded, grid point before midnight", scheduled(TF_PERIODIC, 0, H, ~0x02u & 0x7F),
         at(2026, 12, 15, 22, 10), 0},
        {"today excluded, after midnight", scheduled(TF_PERIODIC, 0, H, ~0x02u & 0x7F), at(2026, 12, 15, 23, 10),
         at(2026, 12, 16, 0, 0)},
        {"tomorrow excluded", scheduled(TF_PERIODIC, 0, H, 0x02), at(2026, 12, 15, 23, 10), 0},
        {"winter to summer time keeps the grid in seconds", scheduled(TF_PERIODIC, 0, H), at(2026, 3, 29, 1, 30),
         at(2026, 3, 29, 1, 30) + 1800},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_next_run(c.s, c.now, shifts_), c.next) << c.what;
}

// The plan looks at today and tomorrow and no further: Monday only gives 0 when asked on a
// Saturday, and Monday 08:00 when asked on a Sunday. The time must be later than now, so asking at
// exactly 08:00 gives tomorrow. A Start past the end of the day becomes midnight and does not
// wrap: 90000 is 25:00, yet the run is at 00:00, not 01:00.
TEST_F(ScheduleTest, Daily) {
    struct {
        const char* what;
        qvdoc_task_settings s;
        std::uint32_t now, next;
    } cases[] = {
        {"later today", scheduled(TF_DAILY, 8 * H), at(2026, 12, 15, 7, 59, 59), at(2026, 12, 15, 8, 0)},
        {"exactly at T", scheduled(TF_DAILY, 8 * H), at(2026, 12, 15, 8, 0), at(2026, 12, 16, 8, 0)},
        {"seconds of Start", scheduled(TF_DAILY, 8 * H + 61), at(2026, 12, 15, 9, 0), at(2026, 12, 16, 8, 1, 1)},
        {"start 90000 is midnight", scheduled(TF_DAILY, 90000), at(2026, 12, 15, 9, 0), at(2026, 12, 16, 0, 0)},
        {"tomorrow excluded", scheduled(TF_DAILY, 8 * H, 0, 0x02), at(2026, 12, 15, 9, 0), 0},
        {"Monday only, on a Saturday", scheduled(TF_DAILY, 8 * H, 0, MON), at(2026, 12, 12, 9, 0), 0},
        {"Monday only, on a Sunday", scheduled(TF_DAILY, 8 * H, 0, MON), at(2026, 12, 13, 9, 0), at(2026, 12, 14, 8, 0)},
        {"Sunday is bit 6", scheduled(TF_DAILY, 8 * H, 0, SUN), at(2026, 12, 13, 7, 0), at(2026, 12, 13, 8, 0)},
        {"Saturday is bit 5", scheduled(TF_DAILY, 8 * H, 0, SAT), at(2026, 12, 12, 7, 0), at(2026, 12, 12, 8, 0)},
        {"bit 7 alone restricts nothing", scheduled(TF_DAILY, 8 * H, 0, 0x80), at(2026, 12, 15, 9, 0),
         at(2026, 12, 16, 8, 0)},
        {"bit 31 of the day mask restricts nothing", scheduled(TF_DAILY, 8 * H, 0, 0, 0x80000000u),
         at(2026, 12, 15, 9, 0), at(2026, 12, 16, 8, 0)},
        {"first of the month after 31 December", scheduled(TF_DAILY, 8 * H, 0, 0, 0x1), at(2026, 12, 31, 9, 0),
         at(2027, 1, 1, 8, 0)},
        {"day 31 only, on the 30th of a 30-day month", scheduled(TF_DAILY, 8 * H, 0, 0, 1u << 30), at(2026, 11, 30, 9, 0),
         0},
        {"across the change to summer time", scheduled(TF_DAILY, 8 * H), at(2026, 3, 28, 9, 0), at(2026, 3, 29, 8, 0)},
        {"across the change to winter time", scheduled(TF_DAILY, 8 * H), at(2026, 10, 24, 9, 0), at(2026, 10, 25, 8, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_next_run(c.s, c.now, shifts_), c.next) << c.what;
    // The summer-time day is an hour short.
    EXPECT_EQ(at(2026, 3, 29, 8, 0) - at(2026, 3, 28, 8, 0), 23 * H);
    // A start time that does not exist that day is moved on by the library.
    std::uint32_t t = compute_next_run(scheduled(TF_DAILY, 2 * H + 1800), at(2026, 3, 29, 0, 0), shifts_);
    // Converted back to clock fields because the expected time is easier to state as what the
    // clock shows than as a count of seconds.
    std::time_t tt = t;
    std::tm lt{};
    localtime_r(&tt, &lt);
    // 02:30 taken at the winter offset of one hour is 01:30 UTC, and at that moment the clocks
    // already show summer time, two hours ahead: 03:30.
    EXPECT_EQ(lt.tm_mday, 29);
    EXPECT_EQ(lt.tm_hour, 3);
    EXPECT_EQ(lt.tm_min, 30);
}

TEST_F(ScheduleTest, Shifts) {
    shifts_ = qvdoc_shift_table();
    // Entries are minutes from midnight, so 720 is 12:00.
    EXPECT_EQ(shifts_.entries(), (std::vector<std::int32_t>{0, 720}));
    EXPECT_EQ(compute_next_run(scheduled(TF_SHIFTS, 0), at(2026, 12, 15, 11, 0), shifts_), at(2026, 12, 15, 12, 0));

    qvdoc_shift_table three;
    // PAGEWELL_TEST_DATA must be set in the environment: getenv returns null otherwise, and a
    // std::string must not be built from null.
    three.load(std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/server/shifts.lst");
    // Today's entries are searched before tomorrow's, even where tomorrow's falls earlier. At
    // 22:00 the result is today's 25:00, which is 01:00 on the 16th, although tomorrow's -30
    // minutes is 23:30 tonight. The weekday mask applies to the day an entry belongs to, not the
    // one it falls on: with Wednesday only, Wednesday's -30 is planned for Tuesday 23:30.
    struct {
        const char* what;
        qvdoc_task_settings s;
        std::uint32_t now, next;
    } cases[] = {
        {"next shift today", scheduled(TF_SHIFTS, 0), at(2026, 12, 15, 7, 0), at(2026, 12, 15, 14, 0)},
        {"a shift equal to now is not taken", scheduled(TF_SHIFTS, 0), at(2026, 12, 15, 22, 0), at(2026, 12, 16, 1, 0)},
        {"today excluded", scheduled(TF_SHIFTS, 0, 0, 0x04), at(2026, 12, 15, 7, 0), at(2026, 12, 16, 0, 0) - 1800},
        {"both days excluded", scheduled(TF_SHIFTS, 0, 0, 0x10), at(2026, 12, 15, 7, 0), 0},
    };
    // The fixture holds -1:30 (23:30 the day before), 6:00, 14:00, 22:00 and 25:00.
    for (const auto& c : cases) EXPECT_EQ(compute_next_run(c.s, c.now, three), c.next) << c.what;

    qvdoc_shift_table empty;
    std::string path = home_ + "/none.lst";
    // The temporary stream closes at the end of the statement, so the text is on disk before load
    // reads it.
    std::ofstream(path) << "no entries\n";
    // A readable file without entries counts as loaded and leaves the table empty, so a shift task
    // is never due. A missing file is different: it brings the default entries back.
    EXPECT_TRUE(empty.load(path));
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_EQ(compute_next_run(scheduled(TF_SHIFTS, 0), at(2026, 12, 15, 7, 0), empty), 0u);
}

TEST_F(ScheduleTest, KindsAndFlags) {
    std::uint32_t now = at(2026, 12, 15, 7, 0);
    qvdoc_task_settings s = scheduled(0, 8 * H);
    EXPECT_EQ(compute_next_run(s, now, shifts_), 0u);  // scheduled, no kind
    s.Flags = TF_DAILY;
    EXPECT_EQ(compute_next_run(s, now, shifts_), 0u);  // not scheduled
    // With several kinds set, the kind decides and not the earliest time. Once periodic is gone,
    // daily alone would give 08:00, but shifts come first and give 12:00.
    s.Flags = TF_SCHEDULED | TF_DAILY | TF_SHIFTS | TF_PERIODIC;
    s.Period = 60;
    EXPECT_EQ(compute_next_run(s, now, shifts_), now + 60);  // periodic wins
    s.Flags = TF_SCHEDULED | TF_DAILY | TF_SHIFTS;
    EXPECT_EQ(compute_next_run(s, now, shifts_), at(2026, 12, 15, 12, 0));  // then shifts
}

// The library's conversion of a time the clocks show twice follows the offset
// of its last conversion: this makes that the offset of t.
void library_last_converted(std::uint32_t t) {
    std::time_t v = t;
    std::tm tm{};
    localtime_r(&v, &tm);
    // With -1 mktime must work out by itself whether summer time applies, instead of taking the
    // answer localtime_r has just stored.
    tm.tm_isdst = -1;
    std::mktime(&tm);
}

// The runs from `from` to `to` as the scheduler plans them: from each run's
// time with that run as the last, and every ten minutes while nothing is
// planned. Before each plan the library last converted `primed`.
std::vector<std::uint32_t> planned_runs(const qvdoc_task_settings& s, const qvdoc_shift_table& shifts,
                                        std::uint32_t from, std::uint32_t to, std::uint32_t primed) {
    std::vector<std::uint32_t> out;
    std::uint32_t now = from, last = 0;
    while (now < to) {
        // Repeated before each plan, because the conversions made while planning change what the
        // library remembers.
        library_last_converted(primed);
        std::uint32_t next = compute_next_run(s, now, shifts, last);
        if (next == 0) {
            now += 600;
            continue;
        }
        // A run exactly at `to` still counts, which is why the expected lists include the end of
        // their window.
        if (next > to) break;
        out.push_back(next);
        // The loop ends because each plan lies after `now`; a plan equal to `now` would repeat for
        // ever.
        now = last = next;
    }
    return out;
}

// Steps in real seconds, whatever the clocks show. For 25 minutes from 01:15 on the autumn day,
// the tenth run is 9 * 1500 = 13500 seconds later. That is 04:00 on the clock, since one hour was
// shown twice.
std::vector<std::uint32_t> every(std::uint32_t first, std::uint32_t step, int count) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(first + i * step);
    return out;
}

// 31 October 2027: at 03:00 summer time the clocks go back to 02:00, so 02:00
// to 02:59 show twice. 28 March 2027: at 02:00 they go forward to 03:00, so
// 02:00 to 02:59 never show. Both are Sundays.
TEST_F(ScheduleTest, EachTimeOfDayRunsOnceAcrossBothChangesOfTheClocks) {
    // Reached from 01:00, which occurs once, because at() for 02:00 could mean either showing.
    const std::uint32_t first_0200 = at(2027, 10, 31, 1, 0) + H;  // summer time, an hour before its repeat
    const std::uint32_t first_0230 = first_0200 + 1800;
    qvdoc_shift_table night, repeated_hour;
    std::ofstream(home_ + "/night.lst") << "2:30\n";
    std::ofstream(home_ + "/repeated.lst") << "2:00\n2:30\n3:00\n";
    ASSERT_TRUE(night.load(home_ + "/night.lst") && repeated_hour.load(home_ + "/repeated.lst"));
    // The windows run from the evening before the change to the morning after the next night, so a
    // second run in the repeated hour would appear as an extra entry, and a lost run on the
    // following day as a missing one.
    const std::uint32_t autumn_from = at(2027, 10, 30, 20, 0), autumn_to = at(2027, 11, 1, 5, 0);
    const std::uint32_t spring_from = at(2027, 3, 27, 20, 0), spring_to = at(2027, 3, 29, 5, 0);
    struct {
        const char* what;
        qvdoc_task_settings s;
        // A reference, so the tables must outlive the cases; they are declared above for that
        // reason.
        const qvdoc_shift_table& shifts;
        std::uint32_t from, to;
        std::vector<std::uint32_t> runs;
    } cases[] = {
        {"daily in the repeated hour", scheduled(TF_DAILY, 2 * H + 1800), shifts_, autumn_from, autumn_to,
         {first_0230, at(2027, 11, 1, 2, 30)}},
        {"daily at the start of the repeated hour", scheduled(TF_DAILY, 2 * H), shifts_, autumn_from, autumn_to,
         {first_0200, at(2027, 11, 1, 2, 0)}},
        {"daily after the repeated hour", scheduled(TF_DAILY, 3 * H), shifts_, autumn_from, autumn_to,
         {at(2027, 10, 31, 3, 0), at(2027, 11, 1, 3, 0)}},
        {"Sundays only, in the repeated hour", scheduled(TF_DAILY, 2 * H + 1800, 0, SUN), shifts_, autumn_from, autumn_to,
         {first_0230}},
        {"the 31st only, in the repeated hour", scheduled(TF_DAILY, 2 * H + 1800, 0, 0, 1u << 30), shifts_, autumn_from,
         autumn_to, {first_0230}},
        {"a shift in the repeated hour", scheduled(TF_SHIFTS, 0), night, autumn_from, autumn_to,
         {first_0230, at(2027, 11, 1, 2, 30)}},
        {"shifts through the repeated hour", scheduled(TF_SHIFTS, 0), repeated_hour, autumn_from, autumn_to,
         {first_0200, first_0230, at(2027, 10, 31, 3, 0), at(2027, 11, 1, 2, 0), at(2027, 11, 1, 2, 30),
          at(2027, 11, 1, 3, 0)}},
        // A period counts seconds: the repeated hour has its runs like any other.
        {"hourly across the repeat", scheduled(TF_PERIODIC, 0, H), shifts_, at(2027, 10, 31, 0, 0),
         at(2027, 10, 31, 6, 0), every(at(2027, 10, 31, 1, 0), H, 7)},
        {"every 25 minutes across the repeat", scheduled(TF_PERIODIC, 0, 1500), shifts_, at(2027, 10, 31, 1, 0),
         at(2027, 10, 31, 4, 0), every(at(2027, 10, 31, 1, 15), 1500, 10)},
        // The skipped hour's times run an hour later, once.
        {"daily in the skipped hour", scheduled(TF_DAILY, 2 * H + 1800), shifts_, spring_from, spring_to,
         {at(2027, 3, 28, 3, 30), at(2027, 3, 29, 2, 30)}},
        {"Sundays only, in the skipped hour", scheduled(TF_DAILY, 2 * H + 1800, 0, SUN), shifts_, spring_from, spring_to,
         {at(2027, 3, 28, 3, 30)}},
        {"a shift in the skipped hour", scheduled(TF_SHIFTS, 0), night, spring_from, spring_to,
         {at(2027, 3, 28, 3, 30), at(2027, 3, 29, 2, 30)}},
        {"hourly across the skip", scheduled(TF_PERIODIC, 0, H), shifts_, at(2027, 3, 28, 0, 0), at(2027, 3, 28, 6, 0),
         every(at(2027, 3, 28, 1, 0), H, 5)},
    };
    EXPECT_EQ(first_0230 + H, at(2027, 10, 31, 3, 30) - H) << "the repeat is winter time";
    for (const auto& c : cases) {
        // Each case runs with the library left in summer and in winter time, and both must give
        // the same runs. The first pair fixes the element type, to which the bare braces after it
        // are converted.
        for (const auto& [primed, season] : {std::pair{at(2027, 7, 1, 12, 0), "summer"}, {at(2027, 12, 1, 12, 0), "winter"}}) {
            SCOPED_TRACE(std::string(c.what) + ", the library last in " + season + " time");
            EXPECT_EQ(planned_runs(c.s, c.shifts, c.from, c.to, primed), c.runs);
        }
    }
}

// After a clock set back, a day's time or shift start that ran in the day
// before the last run is not planned again; a period's grid is. No plan made
// before the clock went back lies beyond what the schedule reaches from then on.
TEST_F(ScheduleTest, AClockSetBackReplansFromTheNewTime) {
    qvdoc_shift_table three;
    three.load(std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/server/shifts.lst");
    struct {
        const char* what;
        qvdoc_task_settings s;
        // last_run lies after now, as happens when the clock goes back after a run. With now 07:30
        // and last_run 08:00 the same day, 08:00 is passed over for tomorrow. A time a full 24
        // hours before the last run is planned again. From 20:00 on the 14th the one candidate is
        // 08:00 on the 15th, the last run itself, so the result is 0.
        std::uint32_t now, last_run, next;
    } cases[] = {
        {"daily, back half an hour after its run", scheduled(TF_DAILY, 8 * H), at(2026, 12, 15, 7, 30),
         at(2026, 12, 15, 8, 0), at(2026, 12, 16, 8, 0)},
        {"daily, back a second after its run", scheduled(TF_DAILY, 8 * H), at(2026, 12, 15, 7, 59, 59),
         at(2026, 12, 15, 8, 0), at(2026, 12, 16, 8, 0)},
        {"daily, back more than a day", scheduled(TF_DAILY, 8 * H), at(2026, 12, 14, 7, 30), at(2026, 12, 15, 8, 0),
         at(2026, 12, 14, 8, 0)},
        {"daily, back past yesterday's time", scheduled(TF_DAILY, 8 * H), at(2026, 12, 14, 20, 0),
         at(2026, 12, 15, 8, 0), 0},
        {"shift, back an hour after its run", scheduled(TF_SHIFTS, 0), at(2026, 12, 15, 13, 0), at(2026, 12, 15, 14, 0),
         at(2026, 12, 15, 22, 0)},
        {"every minute, back an hour", scheduled(TF_PERIODIC, 0, 60), at(2026, 12, 15, 9, 1, 30),
         at(2026, 12, 15, 10, 1), at(2026, 12, 15, 9, 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_next_run(c.s, c.now, three, c.last_run), c.next) << c.what;

    // The bound for a period is now plus that period, with a period of 0 counted as one second.
    EXPECT_EQ(latest_next_run(scheduled(TF_PERIODIC, 0, 60), at(2026, 12, 15, 9, 0), three), at(2026, 12, 15, 9, 1));
    EXPECT_EQ(latest_next_run(scheduled(TF_PERIODIC, 0, 0), at(2026, 12, 15, 9, 0), three), at(2026, 12, 15, 9, 0) + 1);
    // The bound is tomorrow's start time, though today's 08:00 is still to come, since today may
    // be excluded or already run.
    EXPECT_EQ(latest_next_run(scheduled(TF_DAILY, 8 * H), at(2026, 12, 15, 7, 0), three), at(2026, 12, 16, 8, 0));
    // The fixture's last entry is 25:00: 01:00 the day after tomorrow.
    EXPECT_EQ(latest_next_run(scheduled(TF_SHIFTS, 0), at(2026, 12, 15, 7, 0), three), at(2026, 12, 17, 1, 0));
    // Without a kind, or without the scheduled flag, there is no limit: no 32-bit time exceeds
    // this value.
    EXPECT_EQ(latest_next_run(scheduled(0, 0), at(2026, 12, 15, 7, 0), three), UINT32_MAX);
    EXPECT_EQ(latest_next_run(qvdoc_task_settings{}, at(2026, 12, 15, 7, 0), three), UINT32_MAX);

    // Every plan, also two days ahead past excluded days, lies within the bound.
    const qvdoc_task_settings kinds[] = {scheduled(TF_DAILY, 23 * H, 0, MON), scheduled(TF_DAILY, 2 * H + 1800),
                                         scheduled(TF_SHIFTS, 0), scheduled(TF_SHIFTS, 0, 0, SUN),
                                         scheduled(TF_PERIODIC, 10 * H, 13 * H), scheduled(TF_PERIODIC, 0, 7 * H, SUN)};
    for (const auto& s : kinds) {
        // The four days include the autumn change. The step of 433 seconds shares no factor with
        // an hour, so the moments tried keep shifting within the hour. A result of 0 passes
        // trivially.
        for (std::uint32_t now = at(2027, 10, 29, 0, 0); now < at(2027, 11, 2, 0, 0); now += 433) {
            std::uint32_t next = compute_next_run(s, now, three);
            EXPECT_LE(next, latest_next_run(s, now, three)) << "Flags " << s.Flags << " at " << now;
        }
    }
}

// The second argument of weekday_allowed counts as tm_wday does: 1 to 6 use bits 0 to 5, and
// Sunday, 0, uses bit 6. Day d of the month uses bit d - 1. A mask with just its unused top bit
// set, 0x80 or 0x80000000, allows any day, like 0.
TEST(DayMasks, WeekdaysAndMonthdays) {
    EXPECT_TRUE(weekday_allowed(0, 3));
    EXPECT_TRUE(weekday_allowed(0x80, 0));
    EXPECT_TRUE(weekday_allowed(0x40, 0));
    EXPECT_FALSE(weekday_allowed(0x40, 6));
    EXPECT_TRUE(weekday_allowed(0x01, 1));
    EXPECT_TRUE(weekday_allowed(0x20, 6));
    EXPECT_TRUE(monthday_allowed(0, 31));
    EXPECT_TRUE(monthday_allowed(0x80000000u, 5));
    EXPECT_TRUE(monthday_allowed(1u << 30, 31));
    EXPECT_FALSE(monthday_allowed(1u << 30, 30));
    EXPECT_TRUE(monthday_allowed(1, 1));
}

TEST_F(ScheduleTest, ShiftFile) {
    qvdoc_shift_table t;
    ASSERT_TRUE(t.load(std::string(std::getenv("PAGEWELL_TEST_DATA")) + "/server/shifts.lst"));
    // Byte-order mark and CR LF, unordered, duplicates, bad lines; out-of-day values kept.
    EXPECT_EQ(t.entries(), (std::vector<std::int32_t>{-30, 360, 840, 1320, 1500}));

    // A failed load does not keep the five entries read before; the table returns to its defaults.
    EXPECT_FALSE(t.load(home_ + "/missing.lst"));
    EXPECT_EQ(t.entries(), (std::vector<std::int32_t>{0, 720}));

    // A line longer than the buffer is read in pieces of 79 characters.
    std::ofstream(home_ + "/shifts.lst") << std::string(79, 'x') << "7:15\n99999999999:00\n8:00";
    EXPECT_EQ(shift_file_path(), home_ + "/shifts.lst");
    // Without an argument, load reads the file that shift_file_path names.
    ASSERT_TRUE(t.load());
    // The 79 x's fill the first piece, so 7:15 starts the second and is read as an entry of its
    // own: 7 * 60 + 15 = 435. The hour too large to hold is dropped, and 8:00 counts although no
    // line end follows it.
    EXPECT_EQ(t.entries(), (std::vector<std::int32_t>{435, 480}));
}

}  // namespace
