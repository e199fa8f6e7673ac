// When a scheduled test is due: its due moments in local wall-clock time (once, daily, weekly,
// monthly) turned into moments of UTC, so that a check finds every due time that lies between
// the last check and now, whatever the delay between checks, across midnight and across the
// changes to and from daylight saving time.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace runwarden {

enum ScheduleMode : DWORD {
  kImmediately = 0,
  kOnce = 1,
  kDaily = 2,
  kWeekly = 3,
  kMonthly = 4,
};

inline constexpr DWORD kSecondsPerDay = 86400;

// Seconds that local time (the process's time zone) is ahead of UTC at a moment.
int LocalOffsetSeconds(std::int64_t utc);

// A moment as local wall-clock seconds since 1970-01-01 00:00 local time.
std::int64_t UtcToLocalWall(std::int64_t utc);

// The first moment at which the local clock shows `wall`. A wall time that the change to
// daylight saving time skips is taken with the offset before the change (02:30 of a skipped
// hour 02:00-03:00 is met at 03:30); one that the change back shows twice is met the first time.
std::int64_t LocalWallToUtc(std::int64_t wall);

struct CivilDate {
  int year;
  int month;    // 1 to 12
  int day;      // 1 to 31
  int weekday;  // 0 Sunday to 6 Saturday
};
CivilDate CivilFromDays(std::int64_t days_since_1970);

// Whether the values describe a test that can ever be due: modes 0 to 4, a daily, weekly and
// monthly time below 86400, a weekday 0 to 6, a day of the month 1 to 31.
bool IsValidSchedule(DWORD mode, DWORD day, DWORD time);

// Whether a scheduled test has a due moment in (after, upto], both moments of UTC.
bool HasDueTime(DWORD mode, DWORD day, DWORD time, std::int64_t after, std::int64_t upto);

}  // namespace runwarden
