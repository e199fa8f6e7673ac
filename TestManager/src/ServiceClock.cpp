// The system clock of the service module and the CIM datetime of a start.
#include "runwarden/ServiceClock.h"

#include <time.h>

#include <cwchar>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/time.h"

namespace runwarden {

std::int64_t SystemClock::NowUtc() {
  return static_cast<std::int64_t>(::time(nullptr));
}

void SystemClock::Sleep(DWORD milliseconds) {
  ::Sleep(milliseconds);
}

std::wstring CimDateTime(std::int64_t utc) {
  tzset();
  std::wstring text = L"00000000000000.000000+000";
  time_t moment = static_cast<time_t>(utc);
  tm local{};
  if (localtime_r(&moment, &local) == nullptr)
    return text;
  wchar_t buffer[32];
  int written = std::swprintf(buffer, 32, L"%04d%02d%02d%02d%02d%02d.000000%+.3d",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, platform::UtcOffsetMinutes(utc));
  if (written == static_cast<int>(text.size()))
    text = buffer;
  return text;
}

std::optional<std::int64_t> CimDateTimeToUtc(std::string_view text) {
  // "yyyymmddhhmmss.ffffff" and the offset's sign and minutes.
  if (text.size() < 22 || text[14] != '.' || (text[21] != '+' && text[21] != '-'))
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  std::optional<int> year = number(0, 4), month = number(4, 2), day = number(6, 2),
                     hour = number(8, 2), minute = number(10, 2), second = number(12, 2),
                     offset = number(22, text.size() - 22);
  if (!year || !month || !day || !hour || !minute || !second || !offset || *month < 1 ||
      *month > 12 || *day < 1 || *day > 31 || text.size() - 22 > 4)
    return std::nullopt;
  tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  const std::int64_t wall = static_cast<std::int64_t>(timegm(&fields));
  const int minutes = text[21] == '-' ? -*offset : *offset;
  return wall - static_cast<std::int64_t>(minutes) * 60;
}

}  // namespace runwarden
