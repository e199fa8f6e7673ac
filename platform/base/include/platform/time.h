// Wall-clock time in the Windows shapes: SYSTEMTIME fields, FILETIME (100 ns units since
// 1601-01-01 UTC), the local time zone, and the UTC offset.
#pragma once

#include <cstdint>

#include "platform/types.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 to 12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

// Bias is in minutes: UTC = local time + Bias (+ DaylightBias while daylight time is in force).
// The dates of the yearly changes have wYear 0, wDay the week of the month (5 = the last) and
// wDayOfWeek the weekday, with the local time of day before the change.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

namespace platform {

// 100 ns units between 1601-01-01 and 1970-01-01.
inline constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000ull;

inline ULONGLONG FileTimeToTicks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME TicksToFileTime(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Local time minus UTC in minutes, now or at a moment given in seconds since 1970 (as the local
// time zone of the TZ variable or the system says).
int UtcOffsetMinutes();
int UtcOffsetMinutes(std::int64_t unix_seconds);

}  // namespace platform

void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTime(LPSYSTEMTIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);

// FALSE with ERROR_INVALID_PARAMETER for fields out of range (wDayOfWeek is ignored) and for
// times outside 1601 to 30827.
BOOL SystemTimeToFileTime(const SYSTEMTIME* system, LPFILETIME file);
BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system);

// These use the offset in force at the moment converted, daylight time included.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info);
