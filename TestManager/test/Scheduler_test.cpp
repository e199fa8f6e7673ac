// Due times of scheduled tests in a zone with daylight saving time: every due time is met by
// exactly one check, however the checks are spaced.
#include <gtest/gtest.h>

#include "runwarden/Scheduler.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using runwarden::HasDueTime;

// Central European time: +1, and +2 from the last Sunday of March 02:00 to the last Sunday of
// October 03:00.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// UTC moments of local wall times in that zone for 2025.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kJan1 = 1735689600;  // 2025-01-01 00:00 UTC
constexpr std::int64_t Utc(int day_of_year, int hour, int minute, int offset_hours) {
  return kJan1 + static_cast<std::int64_t>(day_of_year - 1) * kDay + hour * 3600 + minute * 60 -
         offset_hours * 3600;
}

// Counts the checks, every `step` seconds from `from` for `span` seconds, that find the test
// due.
int CountHits(DWORD mode, DWORD day, DWORD time, std::int64_t from, std::int64_t span,
              std::int64_t step) {
  int hits = 0;
  for (std::int64_t at = from; at < from + span; at += step) {
    if (HasDueTime(mode, day, time, at, at + step))
      ++hits;
  }
  return hits;
}

TEST(RunwardenScheduler, LocalWallTimesMapToUtcAcrossBothChanges) {
  ScopedTimeZone zone(kZone);
  struct Case {
    const char* what;
    std::int64_t wall;
    std::int64_t utc;
  };
  // 2025-03-30 (day 89) and 2025-10-26 (day 299) are the change days.
  const Case cases[] = {
      {"winter noon", Utc(15, 12, 0, 0), Utc(15, 12, 0, 1)},
      {"summer noon", Utc(180, 12, 0, 0), Utc(180, 12, 0, 2)},
      {"skipped 02:30 is met at 03:30", Utc(89, 2, 30, 0), Utc(89, 3, 30, 2)},
      {"03:00 after the skip", Utc(89, 3, 0, 0), Utc(89, 3, 0, 2)},
      {"twice-shown 02:30, first time", Utc(299, 2, 30, 0), Utc(299, 2, 30, 2)},
      {"03:00 after the repeat", Utc(299, 3, 0, 0), Utc(299, 3, 0, 1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runwarden::LocalWallToUtc(c.wall), c.utc) << c.what;
}

TEST(RunwardenScheduler, EachDueTimeIsMetByExactlyOneCheck) {
  ScopedTimeZone zone(kZone);
  struct Case {
    const char* what;
    DWORD mode, day, time;
    std::int64_t from, span;
    int hits;
  };
  const Case cases[] = {
      {"daily 01:00 over two days", runwarden::kDaily, 0, 3600, Utc(150, 0, 0, 2), 2 * kDay, 2},
      {"daily midnight across midnight", runwarden::kDaily, 0, 0, Utc(150, 23, 0, 2), 2 * 3600, 1},
      {"daily 02:30 on the day it is skipped", runwarden::kDaily, 0, 9000, Utc(89, 0, 0, 1), kDay,
       1},
      {"daily 02:30 on the day it is shown twice", runwarden::kDaily, 0, 9000, Utc(299, 0, 0, 2),
       kDay, 1},
      {"daily 23:30 over the week of the change to summer time", runwarden::kDaily, 0, 84600,
       Utc(86, 0, 0, 1), 7 * kDay, 7},
      {"weekly Sunday over two weeks", runwarden::kWeekly, 0, 43200, Utc(153, 0, 0, 2), 14 * kDay,
       2},
      {"monthly 31st over April and May", runwarden::kMonthly, 31, 36000, Utc(91, 0, 0, 2),
       61 * kDay, 1},
      {"monthly 30th over February", runwarden::kMonthly, 30, 36000, Utc(32, 0, 0, 1), 28 * kDay,
       0},
      {"once at summer noon", runwarden::kOnce, 0, static_cast<DWORD>(Utc(180, 12, 0, 0)),
       Utc(179, 0, 0, 2), 3 * kDay, 1},
      {"immediate tests are never due", runwarden::kImmediately, 0, 0, Utc(180, 0, 0, 2), kDay, 0},
      {"a time beyond the day never", runwarden::kDaily, 0, 90000, Utc(180, 0, 0, 2), 2 * kDay, 0},
  };
  // Checks on time (every 30 s), late ones (every 47 s), and very late ones (every hour).
  for (std::int64_t step : {30, 47, 3600}) {
    for (const Case& c : cases) {
      EXPECT_EQ(CountHits(c.mode, c.day, c.time, c.from, c.span, step), c.hits)
          << c.what << ", a check every " << step << " s";
    }
  }
}

TEST(RunwardenScheduler, AWindowThatMissesTheDueTimeByASecondFindsNothing) {
  ScopedTimeZone zone("UTC0");
  const std::int64_t monday = kMonday;  // 2025-06-02, a Monday
  EXPECT_TRUE(HasDueTime(runwarden::kDaily, 0, 3600, monday + 3599, monday + 3600));
  EXPECT_FALSE(HasDueTime(runwarden::kDaily, 0, 3600, monday + 3600, monday + 3630));
  EXPECT_FALSE(HasDueTime(runwarden::kDaily, 0, 3600, monday + 3570, monday + 3599));
  // Sunday is weekday 0: the Monday window finds a weekly test of day 1 only.
  EXPECT_TRUE(HasDueTime(runwarden::kWeekly, 1, 3600, monday, monday + 7200));
  EXPECT_FALSE(HasDueTime(runwarden::kWeekly, 0, 3600, monday, monday + 7200));
  EXPECT_FALSE(HasDueTime(runwarden::kDaily, 0, 3600, monday + 7200, monday));
}

TEST(RunwardenScheduler, CivilDatesAndWeekdays) {
  struct Case {
    std::int64_t days;
    int year, month, day, weekday;
  };
  const Case cases[] = {{0, 1970, 1, 1, 4},
                        {-1, 1969, 12, 31, 3},
                        {20241, 2025, 6, 2, 1},
                        {19782, 2024, 2, 29, 4},
                        {11016, 2000, 2, 29, 2}};
  for (const Case& c : cases) {
    runwarden::CivilDate date = runwarden::CivilFromDays(c.days);
    EXPECT_EQ(date.year, c.year) << c.days;
    EXPECT_EQ(date.month, c.month) << c.days;
    EXPECT_EQ(date.day, c.day) << c.days;
    EXPECT_EQ(date.weekday, c.weekday) << c.days;
  }
}

}  // namespace
}  // namespace runwarden_test
