// Texts of the memory test: printf-style formatting and the local time stamps of its logs.
#pragma once

#include <string>

namespace dravik {

// At most 4095 characters, as the logs and records take them.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The local time as "%02d.%02d.%04d %02d:%02d:%02d" (day, month, year, hour, minute, second).
std::string LocalStamp();

}  // namespace dravik
