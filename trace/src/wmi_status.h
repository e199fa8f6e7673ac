// The WMI status codes with their constant names and description texts, for error texts of
// codes that no message table knows.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace vesktrace {

struct WmiStatus {
  DWORD code;
  const char* name;
  const char* text;
};

// The rows, ending with a row of code 0.
extern const WmiStatus kWmiStatusTable[];
extern const std::size_t kWmiStatusRows;  // without the final row

// The row of a code, or null.
const WmiStatus* FindWmiStatus(DWORD code);

}  // namespace vesktrace
