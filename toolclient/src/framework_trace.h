// Trace lines of the framework. The standard build writes them to the program's trace object;
// the console revision, whose tools carry no tracing, compiles them to nothing.
#pragma once

#include <cstdarg>

#include "platform/types.h"

namespace toolclient::detail {

// True when lines of this level would be written (false in the console revision).
bool Tracing(DWORD level);

void Trace(DWORD level, const char* function, const char* kind, const char* text,
           const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace toolclient::detail
