// printf-style texts.
#include "numbrel/Text.h"

#include <cstdarg>
#include <cstdio>

namespace numbrel {

std::string Text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Output longer than 511 characters is cut, as vsnprintf() keeps room for the terminator; a
  // formatting error gives an empty string.
  return length < 0 ? std::string() : std::string(buffer);
}

}  // namespace numbrel
