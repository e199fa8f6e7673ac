// printf-style texts of the optical drive test.
#pragma once

#include <string>

namespace rotavo {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rotavo
