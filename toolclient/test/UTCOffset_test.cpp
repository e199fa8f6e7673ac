/*
 * Checks local time texts and UTC offsets under time zones chosen by the test. ScopedZone changes
 * TZ for the whole process, so each case sets it, calls the function and restores it before the
 * next.
 */
#include "toolclient/UTCOffset.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedZone {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. tzset makes
  // the C library take up the new zone.
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ"))
      previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable.
  std::optional<std::string> previous_;
};

// 2026-07-15 12:00:00 UTC and 2026-01-15 12:00:00 UTC.
constexpr std::int64_t kSummer = 1784116800;
constexpr std::int64_t kWinter = 1768478400;

// POSIX zone strings count hours west of UTC as positive, the reverse of the expected suffix: EST5
// turns 12:00 UTC into 07:00 with -300 minutes, and IST-5:30 into 17:30 with +330.
TEST(ToolClientUtcOffset, CimDateTimeCarriesTheOffsetOfTheZone) {
  struct Case {
    const char* zone;
    std::int64_t moment;
    const char* text;
  } const cases[] = {
      {"UTC0", kSummer, "20260715120000.000000+000"},
      {"CET-1", kSummer, "20260715130000.000000+060"},
      {"EST5", kWinter, "20260115070000.000000-300"},
      {"IST-5:30", kWinter, "20260115173000.000000+330"},
      {"NST3:30", kWinter, "20260115083000.000000-210"},
      {"XYZ0:30", kWinter, "20260115113000.000000-030"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "20260715140000.000000+120"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "20260115130000.000000+060"},
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, "20260715080000.000000-240"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(toolclient::CimDateTime(c.moment), c.text) << c.zone;
  }
}

TEST(ToolClientUtcOffset, GetUTCOffsetIsMinutesEastOfUtcNow) {
  struct Case {
    const char* zone;
    LONG offset;
  } const cases[] = {{"UTC0", 0}, {"CET-1", 60}, {"EST5", -300}, {"IST-5:30", 330}};
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(GetUTCOffset(), c.offset) << c.zone;
  }
  // A zone with daylight time: whatever the season, the offset now is local time's.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  time_t now = time(nullptr);
  tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  // tm_gmtoff is in seconds east of UTC: 7200 / 60 = 120 in summer, 3600 / 60 = 60 in winter.
  EXPECT_EQ(GetUTCOffset(), static_cast<LONG>(local.tm_gmtoff / 60));
}

}  // namespace
