// Wall-clock time: SYSTEMTIME and FILETIME conversions over the proleptic Gregorian calendar,
// and the local time zone from localtime_r (which honours TZ).
#include <time.h>

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/time.h"

namespace platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kTicksPerDay = kSecondsPerDay * kFileTimeTicksPerSecond;
constexpr std::int64_t kDays1601To1970 = 134774;
// The largest tick count that fits a signed 64-bit integer, which the conversions here calculate
// in.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Division that rounds toward minus infinity; the built-in one rounds toward zero. Second -1 must
// fall on day -1, not on day 0, for dates before 1970 to come out right.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date, and back (eras of 400 years, March-based years).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years run from March, so January and February belong to the year before and a leap day comes
  // last, where it shifts no other month. (153 * m + 2) / 5 is the number of days before month m,
  // with March as 0. For 1970-01-01 the year is 1969, the era 4 and the day of era 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = FloorDiv(year, 400);
  std::int64_t year_of_era = year - era * 400;
  std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil. Day 0 becomes 719468, which is era 4 and day of era 135080; that gives
// year of era 369, day of year 306 and mp 10, so January 1. January and February then add the year
// back: 369 + 1600 + 1 = 1970.
CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  std::int64_t era = FloorDiv(days, 146097);
  std::int64_t day_of_era = days - era * 146097;
  // The divisions take out the leap days met so far in the era, so that the rest divides evenly
  // into 365-day years.
  std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t mp = (5 * day_of_year + 2) / 153;
  unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1 to 12, as it indexes the table unchecked. SystemTimeToFileTime tests the
// month earlier in the same condition for this reason.
unsigned DaysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// 0 = Sunday; 1970-01-01 was a Thursday.
WORD WeekdayFromDays(std::int64_t days) {
  // The remainder is negative for days before 1970, so 7 is added before the last modulo; 4 is
  // Thursday, the weekday of day 0. Day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  return static_cast<WORD>(((days % 7) + 7 + 4) % 7);
}

// Seconds since 1970 (at or after 1601) as SYSTEMTIME fields.
SYSTEMTIME FieldsFromSeconds(std::int64_t seconds, WORD milliseconds) {
  // Rounding down keeps in_day within 0 to 86399 even for negative input: second -1 is day -1 with
  // 86399 left, or 1969-12-31 23:59:59.
  std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  std::int64_t in_day = seconds - days * kSecondsPerDay;
  CivilDate date = CivilFromDays(days);
  SYSTEMTIME fields{};
  fields.wYear = static_cast<WORD>(date.year);
  fields.wMonth = static_cast<WORD>(date.month);
  fields.wDay = static_cast<WORD>(date.day);
  fields.wDayOfWeek = WeekdayFromDays(days);
  fields.wHour = static_cast<WORD>(in_day / 3600);
  fields.wMinute = static_cast<WORD>(in_day / 60 % 60);
  fields.wSecond = static_cast<WORD>(in_day % 60);
  fields.wMilliseconds = milliseconds;
  return fields;
}

// What the local zone says about one moment. The offset is positive east of UTC, and the zone name
// is held as a copy, since tm_zone points to storage owned by the C library.
struct LocalSample {
  long offset_seconds = 0;
  bool daylight = false;
  std::string zone;
};

// Callers run tzset first, because localtime_r is not required to pick up a changed TZ itself. An
// unknown daylight state (negative tm_isdst) counts as standard time; nullopt means the moment
// cannot be expressed.
std::optional<LocalSample> LocalAt(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr)
    return std::nullopt;
  return LocalSample{local.tm_gmtoff, local.tm_isdst > 0, local.tm_zone ? local.tm_zone : ""};
}

// The seconds since 1970 of a FILETIME, rounded down.
std::int64_t UnixSecondsOf(ULONGLONG ticks) {
  return FloorDiv(static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kFileTimeUnixEpoch),
                  static_cast<std::int64_t>(kFileTimeTicksPerSecond));
}

void CopyZoneName(const std::string& zone, WCHAR (&name)[32]) {
  std::wstring wide = Utf8ToWide(zone);
  // Cuts to 31 characters to leave room for the terminator in the 32-element field.
  std::size_t n = wide.size() < 31 ? wide.size() : 31;
  wide.copy(name, n);
  name[n] = L'\0';
}

// A yearly change as TIME_ZONE_INFORMATION gives it: month, weekday, week of the month, and
// the local time of day on the clock before the change.
SYSTEMTIME ChangeDate(std::int64_t change_unix_seconds, long offset_before) {
  SYSTEMTIME at = FieldsFromSeconds(change_unix_seconds + offset_before, 0);
  unsigned day = at.wDay;
  // Week 5 stands for the last such weekday of the month. October 27 gives 5, because 27 + 7
  // passes 31; March 10 gives (10 - 1) / 7 + 1 = 2, the second one.
  at.wDay = static_cast<WORD>(day + 7 > DaysInMonth(at.wYear, at.wMonth) ? 5 : (day - 1) / 7 + 1);
  // Year 0 marks a rule that recurs each year. It is cleared last because DaysInMonth above needs
  // the real year.
  at.wYear = 0;
  return at;
}

}  // namespace

int UtcOffsetMinutes() {
  return UtcOffsetMinutes(static_cast<std::int64_t>(::time(nullptr)));
}

// The offset in force at the given moment, so results differ between summer and winter dates. It
// is 0 when the moment cannot be converted.
int UtcOffsetMinutes(std::int64_t unix_seconds) {
  tzset();
  std::optional<LocalSample> local = LocalAt(unix_seconds);
  return local ? static_cast<int>(local->offset_seconds / 60) : 0;
}

}  // namespace platform

using platform::kFileTimeTicksPerSecond;
using platform::kFileTimeUnixEpoch;

void GetSystemTimeAsFileTime(LPFILETIME time) {
  if (time == nullptr)
    return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  ULONGLONG ticks = kFileTimeUnixEpoch +
                    static_cast<ULONGLONG>(now.tv_sec) * kFileTimeTicksPerSecond +
                    static_cast<ULONGLONG>(now.tv_nsec) / 100;
  *time = platform::TicksToFileTime(ticks);
}

void GetSystemTime(LPSYSTEMTIME time) {
  if (time == nullptr)
    return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  *time = platform::FieldsFromSeconds(now.tv_sec, static_cast<WORD>(now.tv_nsec / 1000000));
}

void GetLocalTime(LPSYSTEMTIME time) {
  if (time == nullptr)
    return;
  // Applies the current TZ before localtime_r reads the zone.
  tzset();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  // When no local time can be worked out, the caller gets UTC rather than an unfilled structure.
  if (localtime_r(&now.tv_sec, &local) == nullptr) {
    GetSystemTime(time);
    return;
  }
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* system, LPFILETIME file) {
  // The order of the tests matters: the month is checked before DaysInMonth uses it. The lower
  // year bound keeps the tick count from going negative. wDayOfWeek is neither checked nor used.
  if (system == nullptr || file == nullptr || system->wYear < 1601 || system->wYear > 30827 ||
      system->wMonth < 1 || system->wMonth > 12 || system->wDay < 1 ||
      system->wDay > platform::DaysInMonth(system->wYear, system->wMonth) || system->wHour > 23 ||
      system->wMinute > 59 || system->wSecond > 59 || system->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Rebases the day count from 1970 to 1601, where FILETIME starts: 1601-01-01 00:00 gives -134774
  // + 134774 = 0 days and 0 ticks.
  std::int64_t days = platform::DaysFromCivil(system->wYear, system->wMonth, system->wDay) +
                      platform::kDays1601To1970;
  std::int64_t seconds = days * platform::kSecondsPerDay + system->wHour * 3600 +
                         system->wMinute * 60 + system->wSecond;
  ULONGLONG ticks = static_cast<ULONGLONG>(seconds) * kFileTimeTicksPerSecond +
                    static_cast<ULONGLONG>(system->wMilliseconds) * 10000;
  *file = platform::TicksToFileTime(ticks);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system) {
  if (file == nullptr || system == nullptr ||
      platform::FileTimeToTicks(*file) > platform::kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto ticks = static_cast<std::int64_t>(platform::FileTimeToTicks(*file));
  // Days are split off in ticks first, then rebased to 1970, so the seconds passed on may be
  // negative while the time of day is not.
  std::int64_t days = ticks / platform::kTicksPerDay;
  std::int64_t in_day = ticks % platform::kTicksPerDay;
  std::int64_t seconds = (days - platform::kDays1601To1970) * platform::kSecondsPerDay +
                         in_day / static_cast<std::int64_t>(kFileTimeTicksPerSecond);
  auto milliseconds =
      static_cast<WORD>(in_day % static_cast<std::int64_t>(kFileTimeTicksPerSecond) / 10000);
  *system = platform::FieldsFromSeconds(seconds, milliseconds);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  if (utc == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tzset();
  auto ticks = static_cast<std::int64_t>(platform::FileTimeToTicks(*utc));
  // The offset is taken at the file's own time, not at the present, so a winter timestamp keeps
  // its winter offset when converted in summer.
  std::optional<platform::LocalSample> sample =
      platform::LocalAt(platform::UnixSecondsOf(static_cast<ULONGLONG>(ticks)));
  // -1 stands for a moment that could not be converted and sends it through the same error path as
  // a result before 1601.
  std::int64_t shifted =
      sample ? ticks + sample->offset_seconds * static_cast<std::int64_t>(kFileTimeTicksPerSecond)
             : -1;
  if (ticks < 0 || shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = platform::TicksToFileTime(static_cast<ULONGLONG>(shifted));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
  if (local == nullptr || utc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tzset();
  auto ticks = static_cast<std::int64_t>(platform::FileTimeToTicks(*local));
  std::int64_t local_seconds = platform::UnixSecondsOf(static_cast<ULONGLONG>(ticks));
  // The offset is that of the UTC moment being sought: guess with the offset at the local
  // reading, then correct once when that lands on the other side of a change.
  std::optional<platform::LocalSample> first = platform::LocalAt(local_seconds);
  if (ticks < 0 || !first) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Example with UTC-5 changing to UTC-4 at 07:00 UTC. A local 04:00 that day is first sampled as
  // 04:00 UTC and gives -5; 09:00 UTC gives -4, and 08:00 UTC confirms -4, so the answer is 08:00
  // UTC.
  long offset = first->offset_seconds;
  std::optional<platform::LocalSample> second = platform::LocalAt(local_seconds - offset);
  if (second && second->offset_seconds != offset) {
    std::optional<platform::LocalSample> third =
        platform::LocalAt(local_seconds - second->offset_seconds);
    // The new offset is taken only if it also holds at the moment it leads to. For a reading in
    // the skipped hour, such as 02:30 in the example, the two offsets never agree, and the first
    // guess is kept.
    if (third && third->offset_seconds == second->offset_seconds)
      offset = second->offset_seconds;
  }
  std::int64_t shifted = ticks - offset * static_cast<std::int64_t>(kFileTimeTicksPerSecond);
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *utc = platform::TicksToFileTime(static_cast<ULONGLONG>(shifted));
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  tzset();
  *info = TIME_ZONE_INFORMATION{};
  auto now = static_cast<std::int64_t>(::time(nullptr));
  std::optional<platform::LocalSample> current = platform::LocalAt(now);
  if (!current) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }

  // Walk this year a day at a time; where daylight time starts or ends, find the second.
  std::int64_t year = platform::FieldsFromSeconds(now + current->offset_seconds, 0).wYear;
  std::int64_t begin = platform::DaysFromCivil(year, 1, 1) * platform::kSecondsPerDay;
  std::int64_t end = platform::DaysFromCivil(year + 1, 1, 1) * platform::kSecondsPerDay;
  std::optional<platform::LocalSample> standard, daylight;
  std::optional<std::int64_t> to_daylight, to_standard;
  std::optional<platform::LocalSample> previous = platform::LocalAt(begin);
  // Compares the zone at t with the zone a day later. Each step reuses the last sample, and a
  // failed conversion ends the walk with what has been found so far.
  for (std::int64_t t = begin; previous && t < end; t += platform::kSecondsPerDay) {
    std::optional<platform::LocalSample> next = platform::LocalAt(t + platform::kSecondsPerDay);
    if (!next)
      break;
    // Keeps the first sample of each kind; these supply the names and offsets reported below.
    if (!previous->daylight && !standard)
      standard = previous;
    if (previous->daylight && !daylight)
      daylight = previous;
    if (next->daylight != previous->daylight) {
      std::int64_t low = t, high = t + platform::kSecondsPerDay;  // change in (low, high]
      // Halves the day while low keeps the old state and high the new one, so high ends as the
      // first second after the change. A day of 86400 seconds takes at most 17 halvings.
      while (high - low > 1) {
        std::int64_t mid = low + (high - low) / 2;
        std::optional<platform::LocalSample> probe = platform::LocalAt(mid);
        if (probe && probe->daylight == previous->daylight) {
          low = mid;
        } else {
          high = mid;
        }
      }
      // The structure holds one change in each direction, so only the first of each kind in the
      // year is kept.
      std::optional<std::int64_t>& change = next->daylight ? to_daylight : to_standard;
      if (!change)
        change = high;
    }
    previous = next;
  }
  // A year sampled as daylight time throughout still needs a base offset, so the daylight sample
  // serves as the standard one.
  if (!standard)
    standard = daylight ? daylight : current;

  // Bias is what must be added to local time to get UTC, the opposite sign of the offset: UTC-5 is
  // -18000 seconds and gives 300.
  info->Bias = -static_cast<LONG>(standard->offset_seconds / 60);
  platform::CopyZoneName(standard->zone, info->StandardName);
  // Without both changes there is no yearly rule to report. The dates and DaylightBias stay zero
  // from the initialisation above, and both names are the same.
  if (!daylight || !to_daylight || !to_standard) {
    platform::CopyZoneName(standard->zone, info->DaylightName);
    return TIME_ZONE_ID_UNKNOWN;
  }
  platform::CopyZoneName(daylight->zone, info->DaylightName);
  // Relative to Bias, not to UTC: clocks one hour ahead in summer give -60.
  info->DaylightBias =
      -static_cast<LONG>((daylight->offset_seconds - standard->offset_seconds) / 60);
  // Each date is expressed on the clock in force just before the change, hence the crossed
  // offsets. A start at 07:00 UTC with UTC-5 reads 02:00, and so does an end at 06:00 UTC with
  // UTC-4.
  info->DaylightDate = platform::ChangeDate(*to_daylight, standard->offset_seconds);
  info->StandardDate = platform::ChangeDate(*to_standard, daylight->offset_seconds);
  return current->daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
