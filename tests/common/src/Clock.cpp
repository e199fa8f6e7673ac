// Local time texts and the system's local time.
#include "testprog/Clock.h"

#include <cstdio>
#include <ctime>

namespace testprog {

namespace {

// Fills a three-number pattern to make fixed-width, zero-padded date and time texts, which
// StampText joins with a blank. Now() supplies the same structure from the system clock in local
// time. A formatting failure yields an empty string.
std::string ThreeFields(const char* format, int first, int second, int third) {
  char text[64];
  int length = std::snprintf(text, sizeof text, format, first, second, third);
  return length > 0 ? std::string(text) : std::string();
}

}  // namespace

std::string DateText(const LocalTime& time) {
  return ThreeFields("%02d.%02d.%04d", time.day, time.month, time.year);
}

std::string TimeText(const LocalTime& time) {
  return ThreeFields("%02d:%02d:%02d", time.hour, time.minute, time.second);
}

std::string StampText(const LocalTime& time) {
  return DateText(time) + " " + TimeText(time);
}

LocalTime SystemWallClock::Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The C library counts months from 0 and years from 1900: tm_mon 0 and tm_year 124 become month
  // 1 and year 2024.
  return LocalTime{local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                   local.tm_hour, local.tm_min,     local.tm_sec};
}

}  // namespace testprog
