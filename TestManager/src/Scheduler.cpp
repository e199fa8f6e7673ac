// Due moments of scheduled tests.
#include "runwarden/Scheduler.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace runwarden {
namespace {

// Days before a check that are searched for a due time: enough for the longest period (a
// month) and for a check that comes that much later than the one before.
constexpr std::int64_t kSearchDays = 40;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int LocalOffsetSeconds(std::int64_t utc) {
  time_t moment = static_cast<time_t>(utc);
  tm local{};
  if (localtime_r(&moment, &local) == nullptr)
    return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::int64_t UtcToLocalWall(std::int64_t utc) {
  return utc + LocalOffsetSeconds(utc);
}

std::int64_t LocalWallToUtc(std::int64_t wall) {
  // The offsets in force within a day of the moment; a zone changes at most once in that span.
  std::vector<int> offsets = {LocalOffsetSeconds(wall - kSecondsPerDay), LocalOffsetSeconds(wall),
                              LocalOffsetSeconds(wall + kSecondsPerDay)};
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  for (auto offset = offsets.rbegin(); offset != offsets.rend(); ++offset) {
    // The larger offset gives the earlier moment.
    std::int64_t utc = wall - *offset;
    if (LocalOffsetSeconds(utc) == *offset)
      return utc;
  }
  // Skipped by a change to a larger offset: read with the offset before it.
  return wall - offsets.front();
}

CivilDate CivilFromDays(std::int64_t days) {
  // Days to year, month and day in the proleptic Gregorian calendar (eras of 400 years).
  std::int64_t z = days + 719468;
  std::int64_t era = FloorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  CivilDate date{};
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = static_cast<int>(yoe + era * 400 + (date.month <= 2 ? 1 : 0));
  // 1970-01-01 was a Thursday.
  date.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return date;
}

bool IsValidSchedule(DWORD mode, DWORD day, DWORD time) {
  switch (mode) {
    case kImmediately:
    case kOnce:
      return true;
    case kDaily:
      return time < kSecondsPerDay;
    case kWeekly:
      return time < kSecondsPerDay && day <= 6;
    case kMonthly:
      return time < kSecondsPerDay && day >= 1 && day <= 31;
    default:
      return false;
  }
}

bool HasDueTime(DWORD mode, DWORD day, DWORD time, std::int64_t after, std::int64_t upto) {
  tzset();
  if (upto <= after)
    return false;
  if (mode == kOnce) {
    std::int64_t due = LocalWallToUtc(static_cast<std::int64_t>(time));
    return after < due && due <= upto;
  }
  if ((mode != kDaily && mode != kWeekly && mode != kMonthly) || !IsValidSchedule(mode, day, time))
    return false;
  after = std::max(after, upto - kSearchDays * kSecondsPerDay);
  // The local dates whose due time can fall into the span; one more on each side for the
  // offset between a date and its moments.
  std::int64_t first = FloorDiv(UtcToLocalWall(after), kSecondsPerDay) - 1;
  std::int64_t last = FloorDiv(UtcToLocalWall(upto), kSecondsPerDay) + 1;
  for (std::int64_t date = first; date <= last; ++date) {
    CivilDate civil = CivilFromDays(date);
    if (mode == kWeekly && static_cast<DWORD>(civil.weekday) != day)
      continue;
    if (mode == kMonthly && static_cast<DWORD>(civil.day) != day)
      continue;
    std::int64_t due = LocalWallToUtc(date * kSecondsPerDay + time);
    if (after < due && due <= upto)
      return true;
  }
  return false;
}

}  // namespace runwarden
