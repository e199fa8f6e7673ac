/*
 * Checks the conversions between calendar fields, 100-nanosecond ticks since 1601 and local time.
 * The Time tests use fixed values and need no zone. The TimeZone tests switch TZ for the whole
 * process, so each one calls UseZone before it asks for local time, and TearDown brings the old
 * zone back. Expected offsets count minutes east of UTC, whereas the Bias fields count minutes
 * west.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/time.h"
#include "scoped_env.h"

namespace {

using platform::testing::ScopedEnv;

ULONGLONG Ticks(const FILETIME& time) {
  return platform::FileTimeToTicks(time);
}

TEST(Time, SystemTimeAndFileTimeConvertBothWays) {
  // The rows include zero ticks, the leap day of 2000 (a century year divisible by 400) and
  // 2038-01-19 03:14:08, which is 2^31 seconds after 1970 and so one more than a signed 32-bit
  // time holds.
  const struct {
    SYSTEMTIME fields;  // with the right day of the week
    ULONGLONG ticks;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, platform::kFileTimeUnixEpoch},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
      {{2038, 1, 2, 19, 3, 14, 8, 0},
       platform::kFileTimeUnixEpoch + 2147483648ull * platform::kFileTimeTicksPerSecond},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull},
  };
  for (const auto& c : cases) {
    FILETIME file{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.fields, &file)) << c.fields.wYear;
    EXPECT_EQ(Ticks(file), c.ticks) << c.fields.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&file, &back));
    // SYSTEMTIME is eight WORDs without padding, so memcmp is exact; it also covers the day of the
    // week, which the conversion back has to work out.
    EXPECT_EQ(std::memcmp(&back, &c.fields, sizeof back), 0) << c.fields.wYear;
  }
  // The largest tick count that converts. Its last second holds 4775807 ticks, or 477.5807 ms, and
  // the fraction is cut off, not rounded.
  FILETIME last = platform::TicksToFileTime(0x7FFFFFFFFFFFFFFFull);
  SYSTEMTIME fields{};
  ASSERT_TRUE(FileTimeToSystemTime(&last, &fields));
  EXPECT_EQ(fields.wYear, 30828);
  EXPECT_EQ(fields.wMonth, 9);
  EXPECT_EQ(fields.wDay, 14);
  EXPECT_EQ(fields.wMilliseconds, 477);
}

TEST(Time, FieldsOutOfRangeAreRefused) {
  // Besides plain overflows, 1900 is no leap year because it is divisible by 100 but not by 400,
  // and 1600-12-31 is the day before tick 0.
  const SYSTEMTIME bad[] = {
      {1900, 2, 0, 29, 0, 0, 0, 0}, {2001, 2, 0, 30, 0, 0, 0, 0},   {2001, 0, 0, 1, 0, 0, 0, 0},
      {2001, 13, 0, 1, 0, 0, 0, 0}, {2001, 4, 0, 31, 0, 0, 0, 0},   {2001, 1, 0, 1, 24, 0, 0, 0},
      {2001, 1, 0, 1, 0, 60, 0, 0}, {2001, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& fields : bad) {
    FILETIME file{};
    EXPECT_FALSE(SystemTimeToFileTime(&fields, &file)) << fields.wYear << "-" << fields.wMonth;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // One tick above the largest accepted value, the first with the top bit set.
  FILETIME too_late = platform::TicksToFileTime(0x8000000000000000ull);
  SYSTEMTIME fields{};
  EXPECT_FALSE(FileTimeToSystemTime(&too_late, &fields));
}

// Each case runs with TZ set to a POSIX zone text, which needs no zone database.
class TimeZone : public ::testing::Test {
 protected:
  // Changing the variable alone is not enough: tzset() makes the C library read TZ again.
  void UseZone(const char* zone) {
    tz_.Set(zone);
    tzset();
  }
  // Runs while tz_ still exists, so tzset() sees the restored value; the destructor of tz_ would
  // restore the variable but not reload the zone.
  void TearDown() override {
    tz_.Restore();
    tzset();
  }
  // Starts with the value TZ already has, so nothing changes until UseZone.
  ScopedEnv tz_{"TZ", std::getenv("TZ")};
};

constexpr std::int64_t kJanuary2024 = 1705320000;  // 2024-01-15 12:00 UTC
constexpr std::int64_t kJuly2024 = 1721044800;     // 2024-07-15 12:00 UTC

TEST_F(TimeZone, OffsetsBiasAndChangeDatesFollowTheZone) {
  const struct {
    const char* zone;
    int january;
    int july;
    DWORD kind;
    LONG bias;
    LONG daylight_bias;
    const wchar_t* standard_name;
    // Year 0 marks a yearly rule in which wDay is the week of the month and 5 means the last.
    // M3.5.0 thus becomes {0, 3, 0, 5, 2, ...}: last Sunday in March, at 02:00 because POSIX
    // assumes that hour when none is given.
    SYSTEMTIME to_daylight;
    SYSTEMTIME to_standard;
  } cases[] = {
      {"UTC0", 0, 0, TIME_ZONE_ID_UNKNOWN, 0, 0, L"UTC", {}, {}},
      {"<+0530>-5:30", 330, 330, TIME_ZONE_ID_UNKNOWN, -330, 0, L"+0530", {}, {}},
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       60,
       120,
       TIME_ZONE_ID_STANDARD,
       -60,
       -60,
       L"CET",
       {0, 3, 0, 5, 2, 0, 0, 0},
       {0, 10, 0, 5, 3, 0, 0, 0}},
      {"EST5EDT,M3.2.0,M11.1.0",
       -300,
       -240,
       TIME_ZONE_ID_STANDARD,
       300,
       -60,
       L"EST",
       {0, 3, 0, 2, 2, 0, 0, 0},
       {0, 11, 0, 1, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(platform::UtcOffsetMinutes(kJanuary2024), c.january) << c.zone;
    EXPECT_EQ(platform::UtcOffsetMinutes(kJuly2024), c.july) << c.zone;

    TIME_ZONE_INFORMATION info{};
    DWORD kind = GetTimeZoneInformation(&info);
    // The kind depends on the day the test runs, so for a zone with daylight saving either season
    // is accepted.
    if (c.kind == TIME_ZONE_ID_UNKNOWN) {
      EXPECT_EQ(kind, TIME_ZONE_ID_UNKNOWN) << c.zone;
    } else {
      EXPECT_TRUE(kind == TIME_ZONE_ID_STANDARD || kind == TIME_ZONE_ID_DAYLIGHT) << c.zone;
    }
    EXPECT_EQ(info.Bias, c.bias) << c.zone;
    EXPECT_EQ(info.DaylightBias, c.daylight_bias) << c.zone;
    EXPECT_STREQ(info.StandardName, c.standard_name) << c.zone;
    EXPECT_EQ(std::memcmp(&info.DaylightDate, &c.to_daylight, sizeof(SYSTEMTIME)), 0) << c.zone;
    EXPECT_EQ(std::memcmp(&info.StandardDate, &c.to_standard, sizeof(SYSTEMTIME)), 0) << c.zone;
    // UTC = local time + bias, at every moment.
    EXPECT_EQ(-(info.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? info.DaylightBias : 0)),
              platform::UtcOffsetMinutes())
        << c.zone;

    for (std::int64_t moment : {kJanuary2024, kJuly2024}) {
      // The extra 1234 ticks are less than a millisecond; they would be lost if the conversion
      // went through SYSTEMTIME fields.
      FILETIME utc = platform::TicksToFileTime(platform::kFileTimeUnixEpoch +
                                               static_cast<ULONGLONG>(moment) * 10000000ull + 1234);
      FILETIME local{}, back{};
      ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
      // A minute has 600000000 ticks. West of UTC the unsigned difference wraps and the cast makes
      // it negative. The offset is the one valid at the moment converted, not today's: for CET 60
      // in January and 120 in July.
      EXPECT_EQ(static_cast<std::int64_t>(Ticks(local) - Ticks(utc)),
                platform::UtcOffsetMinutes(moment) * 600000000ll)
          << c.zone;
      ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
      EXPECT_EQ(Ticks(back), Ticks(utc)) << c.zone;
    }
  }
}

TEST_F(TimeZone, LocalTimeIsSystemTimeShiftedByTheOffset) {
  UseZone("<+0530>-5:30");
  SYSTEMTIME local{}, system{};
  GetLocalTime(&local);
  GetSystemTime(&system);
  FILETIME local_file{}, system_file{}, now{};
  ASSERT_TRUE(SystemTimeToFileTime(&local, &local_file));
  ASSERT_TRUE(SystemTimeToFileTime(&system, &system_file));
  GetSystemTimeAsFileTime(&now);
  auto difference = static_cast<std::int64_t>(Ticks(local_file) - Ticks(system_file));
  // The two clocks are read one after the other, hence the tolerance of two seconds around 330
  // minutes.
  EXPECT_NEAR(static_cast<double>(difference) / 1e7, 330 * 60, 2.0);
  // The subtraction is unsigned and relies on now being read last, from a clock that was not set
  // back in between.
  EXPECT_NEAR(static_cast<double>(Ticks(now) - Ticks(system_file)) / 1e7, 0, 2.0);
  EXPECT_LT(local.wMilliseconds, 1000);
}

}  // namespace
