// Versions of update entries: dotted decimal numbers compared part by part, so that 1.10 is
// newer than 1.9. A part that does not start with a digit, and everything after it, reads as 0.
#pragma once

#include <string_view>

namespace novrel {

// -1 when `a` is lower than `b`, 0 when equal (missing parts count as 0), 1 when higher.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace novrel
