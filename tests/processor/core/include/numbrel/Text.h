// printf-style texts of the processor stress test's reports.
#pragma once

#include <string>

namespace numbrel {

// At most 511 bytes, as the reports take them.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace numbrel
