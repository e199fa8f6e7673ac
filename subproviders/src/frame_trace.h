// Trace helpers of the frame: lines under a qualified name built at run time, and failure
// lines in the two styles the deliverables write.
#pragma once

#include <string>

#include "platform/types.h"
#include "subproviders/AreaNames.h"

namespace subproviders::detail {

void Line(DWORD level, const std::string& fn, const char* kind, const char* text,
          const char* format, ...) __attribute__((format(printf, 5, 6)));

// "Method <name> has been entered." / "... has been left." at level 3.
void Enter(const std::string& fn, const char* method);
void Leave(const std::string& fn, const char* method, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A failure: "FAIL: <text>" at level 1, or, in areas with plain failure lines, <text> as a
// level-3 Leave line.
void Failure(const AreaNames& names, const std::string& fn, const char* text, const char* format,
             ...) __attribute__((format(printf, 4, 5)));

}  // namespace subproviders::detail
