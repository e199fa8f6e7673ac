// The system clock of the service module and the CIM datetime of a start.
#include "runwarden/ServiceClock.h"

#include <time.h>

#include <cwchar>

#include "platform/clock.h"
#include "handlers/InstanceView.h"
#include "platform/text.h"
#include "platform/time.h"

namespace runwarden {

std::int64_t SystemClock::NowUtc() {
  return static_cast<std::int64_t>(::time(nullptr));
}

void SystemClock::Sleep(DWORD milliseconds) {
  ::Sleep(milliseconds);
}

std::wstring CimDateTime(std::int64_t utc) {
  return platform::Utf8ToWide(::CimDateTimeText(utc));
}

}  // namespace runwarden
