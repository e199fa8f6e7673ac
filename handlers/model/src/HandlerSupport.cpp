// The installation root, the HRESULT check and the method trace lines.
#include "handlers/HandlerSupport.h"

#include <cstdarg>
#include <cstdio>

#include "cclib/CCRegistryKey.h"
#include "platform/environment.h"
#include "platform/error.h"

namespace {

// Supplies what the handler methods share: the installation root from the registry, a check that
// traces failed HRESULTs, and a helper for a method's Enter and Leave lines. All of them write
// through gg_trace. CMethodTrace builds its two texts once on construction, and the method then
// calls Enter and Leave itself.
constexpr const char* kWendrelKey = "SOFTWARE\\Norvane\\Wendrel";
constexpr std::size_t kHrfTextSize = 4096;

}  // namespace

// Succeeds only for a root that is not empty and, after its environment variables are expanded, is
// shorter than MAX_PATH. On failure *root is empty, so no old text of the caller survives; a null
// root gives false.
bool RegReadVelkorRoot(std::string* root) {
  gg_trace.Trace(3, "RegReadVelkorRoot", "Enter", "Method RegReadVelkorRoot has been entered.", "");
  bool ok = false;
  std::string value;
  if (root != nullptr) {
    root->clear();
    CCRegistryKey key(HKEY_LOCAL_MACHINE, kWendrelKey, KEY_READ);
    if (key.IsOpen() && key.QueryString("WendrelRoot", value) == ERROR_SUCCESS && !value.empty()) {
      std::string expanded = platform::ExpandEnvironment(value);
      // The root and everything built from it live in buffers of MAX_PATH characters.
      if (!expanded.empty() && expanded.size() < MAX_PATH) {
        *root = std::move(expanded);
        ok = true;
      }
    }
  }
  gg_trace.Trace(3, "RegReadVelkorRoot", "Leave", "Method RegReadVelkorRoot has been left.", "%d",
                 ok ? 1 : 0);
  return ok;
}

// Returns true on failure, so that a caller can leave at once. Success codes such as S_FALSE are
// not negative and give false without a trace.
bool HRF(HRESULT hr, const char* format, ...) {
  if (hr >= 0)
    return false;
  // Fetched first, because formatting and tracing may change the thread's last error.
  const DWORD last_error = GetLastError();
  char text[kHrfTextSize];
  text[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  gg_trace.Trace(1, "HRF", "Internal", text, "failed: 0x%08x, hReturn: 0x%08x",
                 static_cast<unsigned>(last_error), static_cast<unsigned>(hr));
  return true;
}

namespace handlers {

CMethodTrace::CMethodTrace(DWORD level, const char* function, const char* shown_name,
                           const char* prefix)
    : level_(level), function_(function) {
  std::string name;
  if (shown_name != nullptr) {
    name = shown_name;
  } else {
    // Without a shown name the part after the last "::" is used: "CCKwo_ToolInfo::GetTool" gives
    // "GetTool has been entered." behind the prefix. A name without "::" is used whole.
    std::string_view whole(function);
    auto colons = whole.rfind("::");
    name = std::string(colons == std::string_view::npos ? whole : whole.substr(colons + 2));
  }
  entered_ = std::string(prefix) + name + " has been entered.";
  left_ = std::string(prefix) + name + " has been left.";
}

void CMethodTrace::Enter(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(level_, function_, "Enter", entered_.c_str(), format, args);
  va_end(args);
}

void CMethodTrace::Leave(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(level_, function_, "Leave", left_.c_str(), format, args);
  va_end(args);
}

}  // namespace handlers
