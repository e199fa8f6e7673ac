// The time and the pauses of the service module, apart so that tests can move the clock and
// skip the pauses.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace runwarden {

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  // Seconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t NowUtc() = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
};

// The system's clock and real pauses.
class SystemClock final : public ServiceClock {
 public:
  std::int64_t NowUtc() override;
  void Sleep(DWORD milliseconds) override;
};

// The CIM datetime text of a moment in local time: "yyyymmddhhmmss.000000" and the UTC offset
// in minutes that local time had then, with its sign and at least three digits (25 characters).
std::wstring CimDateTime(std::int64_t utc);

}  // namespace runwarden
