// UTC offset and CIM datetime texts.
#include "toolclient/UTCOffset.h"

#include <time.h>

#include "platform/time.h"
#include "text_util.h"

LONG GetUTCOffset() {
  TIME_ZONE_INFORMATION zone{};
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_UNKNOWN:
    case TIME_ZONE_ID_STANDARD:
      return -zone.Bias;
    case TIME_ZONE_ID_DAYLIGHT:
      return -zone.Bias - zone.DaylightBias;
    default:
      return 0;
  }
}

namespace toolclient {

std::string CimDateTime(std::int64_t unix_seconds) {
  // The fields and the offset of one moment, so that a time on the other side of a daylight
  // change gets the offset it had.
  tzset();
  auto moment = static_cast<time_t>(unix_seconds);
  tm local{};
  if (localtime_r(&moment, &local) == nullptr)
    return {};
  auto offset = static_cast<int>(local.tm_gmtoff / 60);
  return detail::Format("%04d%02d%02d%02d%02d%02d.000000%+.3d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        offset);
}

}  // namespace toolclient
