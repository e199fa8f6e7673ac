// What the parts of CCWMIAccess share: the Enter, Leave and failure lines of one method, and
// the conversion of the 8-bit names to the wide texts and BSTRs that WMI takes.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <string>

#include "cclib/CCStringConversion.h"
#include "platform/com/ptr.h"
#include "platform/types.h"
#include "trace/CCVeskTrace.h"

namespace cclib_wmi {

// Arguments as the trace lines show them.
inline const char* Text(const char* text) {
  return text != nullptr ? text : "(null)";
}
inline std::uintptr_t Address(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// The trace lines of one method under "CCWMIAccess::<method>".
class MethodTrace {
 public:
  explicit MethodTrace(const char* method, DWORD level = TRACE_LEVEL_INFOCC);

  void Enter(const char* format, ...) VESKTRACE_PRINTF(2, 3);
  // Writes the Leave line and gives the result back.
  HRESULT Leave(HRESULT hr);
  // A failed step that ends the method: kind "Exception", "hr 0x%X".
  void Failure(const char* text, HRESULT hr, DWORD level = TRACE_LEVEL_ERROR);
  // A member or argument found missing before any WMI call: kind "Internal".
  void Internal(const char* text);
  // A note at level 6.
  void Note(const char* text);

  const char* function() const { return function_.c_str(); }

 private:
  std::string function_;
  std::string entered_;
  std::string left_;
  DWORD level_;
};

// An 8-bit name as WMI takes it: wide text, null when the name is not valid UTF-8.
class WideName {
 public:
  explicit WideName(const char* text) : conversion_(text), wide_(conversion_.Convert2W()) {}
  const wchar_t* get() const { return wide_; }
  bool ok() const { return wide_ != nullptr; }

 private:
  CCStringConversion conversion_;
  const wchar_t* wide_;
};

// A BSTR of the 8-bit text: WBEM_E_INVALID_PARAMETER for a null or invalid text,
// WBEM_E_OUT_OF_MEMORY when it cannot be made.
HRESULT MakeBstr(const char* text, platform::com::ComBstr& out);

// Wide text of a BSTR as 8-bit text.
std::string Narrow(BSTR text);

}  // namespace cclib_wmi
