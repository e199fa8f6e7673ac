// What every part of the test data model and its handlers shares: the installation root from
// the registry, the check of an HRESULT that traces a failure, and the Enter and Leave lines of
// a method.
#pragma once

#include <string>

#include "platform/types.h"
#include "trace/CCVeskTrace.h"

// The expanded value `WendrelRoot` under HKLM "SOFTWARE\Norvane\Wendrel"; false (and an empty
// root) when it cannot be read, is empty or does not fit into MAX_PATH characters.
bool RegReadVelkorRoot(std::string* root);

// True when `hr` is a failure; the failure is then traced at level 1 with the formatted text, the
// thread's last error and the HRESULT.
bool HRF(HRESULT hr, const char* format, ...) VESKTRACE_PRINTF(2, 3);

namespace handlers {

// The Enter and Leave lines of one method: "Method <name> has been entered." and
// "... has been left." under "Class::Method". The shown name is the method part of the
// function unless given (some methods show none at all).
class CMethodTrace {
 public:
  CMethodTrace(DWORD level, const char* function, const char* shown_name = nullptr,
               const char* prefix = "Method ");
  CMethodTrace(const CMethodTrace&) = delete;
  CMethodTrace& operator=(const CMethodTrace&) = delete;

  void Enter(const char* format, ...) VESKTRACE_PRINTF(2, 3);
  void Leave(const char* format, ...) VESKTRACE_PRINTF(2, 3);

  bool LeaveBool(bool value) {
    Leave("%d", value ? 1 : 0);
    return value;
  }
  HRESULT LeaveHr(HRESULT hr) {
    Leave("0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  std::string LeaveText(std::string text) {
    Leave("%s", text.c_str());
    return text;
  }

  const char* function() const { return function_; }
  DWORD level() const { return level_; }

 private:
  DWORD level_;
  const char* function_;
  std::string entered_;
  std::string left_;
};

}  // namespace handlers
