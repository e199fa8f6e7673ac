// Enter and Leave lines of one method of the service, with the result on the way out.
#pragma once

#include <cstdio>
#include <string>

#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace runwarden::detail {

class TraceScope {
 public:
  // `function` is "Class::Method"; it must outlive the scope (a literal).
  // The lines are made only when they would be written: the poll runs one scope per program.
  TraceScope(DWORD level, const char* function)
      : level_(level),
        function_(function),
        active_(gg_trace.IsEnabled() && level <= gg_trace.GetTraceLevel()) {
    if (active_)
      gg_trace.Trace(level_, function_, "Enter", Text("has been entered.").c_str(), "");
  }
  ~TraceScope() {
    if (active_) {
      gg_trace.Trace(level_, function_, "Leave", Text("has been left.").c_str(), "%s",
                     result_.c_str());
    }
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  void Hresult(HRESULT hr) { Set("hRet 0x%X", static_cast<unsigned>(hr)); }
  void Bool(BOOL value) { Set("bReturn: %d", value); }

 private:
  std::string Text(const char* what) const {
    std::string method = function_;
    auto colons = method.rfind("::");
    if (colons != std::string::npos)
      method = method.substr(colons + 2);
    return "Method " + method + " " + what;
  }
  template <class... Args>
  void Set(const char* format, Args... args) {
    if (!active_)
      return;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    result_ = buffer;
  }

  DWORD level_;
  const char* function_;
  bool active_;
  std::string result_;
};

// 8-bit text of wide text, for trace lines.
inline std::string Narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : platform::WideToUtf8(text);
}

}  // namespace runwarden::detail
