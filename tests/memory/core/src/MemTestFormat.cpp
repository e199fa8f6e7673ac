// Text formatting and time stamps of the memory test.
#include "dravik/MemTestFormat.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace dravik {

// Builds text through a fixed 4096-byte buffer. vsnprintf returns the length the full text would
// have, so longer text is cut to 4095 characters; a formatting error gives an empty string.
std::string Format(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0)
    return std::string();
  return std::string(buffer, static_cast<std::size_t>(length) < sizeof buffer
                                 ? static_cast<std::size_t>(length)
                                 : sizeof buffer - 1);
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_mon counts from 0 and tm_year from 1900, so month 0 prints as 01.
  return Format("%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace dravik
