// Trace helpers of the frame.
#include "frame_trace.h"

#include <cstdarg>

#include "trace/CCVeskTrace.h"

namespace subproviders::detail {

// The text travels apart from the format, so a percent sign in it is not read as a conversion by
// this call; only the variable arguments belong to the format.
void Line(DWORD level, const std::string& fn, const char* kind, const char* text,
          const char* format, ...) {
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(level, fn.c_str(), kind, text, format, args);
  va_end(args);
}

void Enter(const std::string& fn, const char* method) {
  std::string text = std::string("Method ") + method + " has been entered.";
  gg_trace.Trace(3, fn.c_str(), "Enter", text.c_str(), "");
}

void Leave(const std::string& fn, const char* method, const char* format, ...) {
  std::string text = std::string("Method ") + method + " has been left.";
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(3, fn.c_str(), "Leave", text.c_str(), format, args);
  va_end(args);
}

// A va_list can be consumed once, so exactly one branch may pass it on. Writing both styles would
// need a va_copy for the second VTrace.
void Failure(const AreaNames& names, const std::string& fn, const char* text, const char* format,
             ...) {
  va_list args;
  va_start(args, format);
  if (names.plainFailureLines) {
    gg_trace.VTrace(3, fn.c_str(), "Leave", text, format, args);
  } else {
    // Kept in a local because VTrace gets a bare pointer into it.
    std::string line = std::string("FAIL: ") + text;
    gg_trace.VTrace(1, fn.c_str(), "Internal", line.c_str(), format, args);
  }
  va_end(args);
}

}  // namespace subproviders::detail
