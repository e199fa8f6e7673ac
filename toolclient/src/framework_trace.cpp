// The framework's trace lines go to the program's trace object, unless this is the console
// revision (TOOLCLIENT_TRACE 0).
#include "framework_trace.h"

#if TOOLCLIENT_TRACE
#include "trace/CCVeskTrace.h"
#endif

namespace toolclient::detail {

#if TOOLCLIENT_TRACE

bool Tracing(DWORD level) {
  return gg_trace.IsEnabled() && level <= gg_trace.GetTraceLevel();
}

void Trace(DWORD level, const char* function, const char* kind, const char* text,
           const char* format, ...) {
  if (!Tracing(level))
    return;
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(level, function, kind, text, format, args);
  va_end(args);
}

#else

bool Tracing(DWORD) {
  return false;
}

void Trace(DWORD, const char*, const char*, const char*, const char*, ...) {}

#endif

}  // namespace toolclient::detail
