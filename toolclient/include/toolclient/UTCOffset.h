// The UTC offset of the local time zone and the CIM datetime texts of the single-test records.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

// Minutes that local time is ahead of UTC now: minus the bias, and minus the daylight bias as
// well while daylight time is in force; 0 when the time zone cannot be read.
LONG GetUTCOffset();

namespace toolclient {

// "yyyymmddhhmmss.000000+ooo": the local time of a moment (seconds since 1970) and the offset
// in minutes that local time had then, with its sign and at least three digits.
std::string CimDateTime(std::int64_t unix_seconds);

}  // namespace toolclient
