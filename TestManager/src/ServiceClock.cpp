// The system clock of the service module and the CIM datetime of a start.
#include "runwarden/ServiceClock.h"

#include <time.h>

#include <cwchar>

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

}  // namespace runwarden
