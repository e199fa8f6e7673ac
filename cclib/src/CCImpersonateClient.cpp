// CCImpersonateClient over the COM layer's client impersonation, which carries the caller's
// identity as the thread's token at the level the caller granted.
#include "cclib/CCImpersonateClient.h"

#include "cclib/CCHandle.h"
#include "platform/com/runtime.h"
#include "platform/process.h"
#include "platform/token.h"
#include "platform/winver.h"
#include "trace/CCVeskTrace.h"

namespace {

// What the query reports for a token level it does not know.
constexpr HRESULT kUnknownLevel = static_cast<HRESULT>(0x8007FFFFu);

// Turns the last error into a failure HRESULT: error 5 becomes 0x80070005. Unlike
// HRESULT_FROM_WIN32, which maps 0 to S_OK, error 0 still gives a failure, 0x80070000. Call it
// before anything else can change the last error.
HRESULT LastErrorResult() {
  DWORD error = GetLastError();
  return static_cast<HRESULT>(0x80070000u + (error & 0xFFFFu));
}

}  // namespace

// Reverts the thread if the guard goes away while still active. RevertToSelf switches it off, so a
// normal revert is not followed by a second one.
CCImpersonateClient::Guard::~Guard() {
  if (m_bActive)
    CoRevertToSelf();
}

CCImpersonateClient::CCImpersonateClient() {
  static constexpr const char* kFn = "CCImpersonateClient::CCImpersonateClient";
  gg_trace.Trace(3, kFn, "Enter", "A CCImpersonateClient object is being constructed.", "");
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version) != FALSE) {
    // Only version 5.0 matches; 5.1 is treated like later systems. With the flag set,
    // ImpersonateClient and RevertToSelf change nothing.
    m_bWin2k = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5 &&
               version.dwMinorVersion == 0;
  }
  gg_trace.Trace(4, kFn, "Internal", "", "Win2k: %d", m_bWin2k ? 1 : 0);
  gg_trace.Trace(3, kFn, "Leave", "A CCImpersonateClient object was constructed.", "");
}

CCImpersonateClient::~CCImpersonateClient() {
  static constexpr const char* kFn = "CCImpersonateClient::~CCImpersonateClient";
  gg_trace.Trace(3, kFn, "Enter", "A CCImpersonateClient object is being destructed.", "");
  // Impersonation belongs to the thread, so the object must be destroyed on the thread that called
  // ImpersonateClient.
  RevertToSelf();
  gg_trace.Trace(3, kFn, "Leave", "A CCImpersonateClient object was destructed.", "");
}

// The level is read from the token that impersonation puts on the thread, so the client is
// impersonated for a moment and dropped again before returning. On failure *pdwLevel stays 0.
HRESULT CCImpersonateClient::QueryClientImpersonationLevel(DWORD* pdwLevel) {
  static constexpr const char* kFn = "CCImpersonateClient::QueryClientImpersonationLevel";
  if (pdwLevel == nullptr)
    return E_POINTER;
  *pdwLevel = 0;
  HRESULT hr = CoImpersonateClient();
  if (FAILED(hr)) {
    gg_trace.Trace(4, kFn, "Internal", "CoImpersonateClient failed.", "hr: 0x%08X",
                   static_cast<unsigned>(hr));
    return hr;
  }
  HANDLE raw = nullptr;
  // TRUE makes the access check use the process's identity; under the client's, the open could be
  // refused.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) == FALSE) {
    hr = LastErrorResult();
  } else {
    CCHandle token(raw);
    DWORD level = 0;
    DWORD size = 0;
    if (GetTokenInformation(token.Get(), TokenImpersonationLevel, &level, sizeof level, &size) ==
        FALSE) {
      hr = LastErrorResult();
    } else {
      // The two scales differ by one, so the value cannot be copied: SecurityImpersonation is 2
      // and RPC_C_IMP_LEVEL_IMPERSONATE is 3.
      switch (level) {
        case SecurityAnonymous:
          *pdwLevel = RPC_C_IMP_LEVEL_ANONYMOUS;
          break;
        case SecurityIdentification:
          *pdwLevel = RPC_C_IMP_LEVEL_IDENTIFY;
          break;
        case SecurityImpersonation:
          *pdwLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
          break;
        case SecurityDelegation:
          *pdwLevel = RPC_C_IMP_LEVEL_DELEGATE;
          break;
        default:
          hr = kUnknownLevel;
          break;
      }
    }
  }
  // Reached on each path after a successful CoImpersonateClient, or the thread would go on as the
  // client. hr is already built, so this call cannot disturb the error.
  CoRevertToSelf();
  if (FAILED(hr)) {
    gg_trace.Trace(4, kFn, "Internal", "Reading the client's impersonation level failed.",
                   "hr: 0x%08X", static_cast<unsigned>(hr));
  }
  return hr;
}

// S_OK does not always mean a switch of identity: on Win2k nothing is done. Repeated calls do not
// nest, so a single RevertToSelf ends them all.
HRESULT CCImpersonateClient::ImpersonateClient() {
  static constexpr const char* kFn = "CCImpersonateClient::ImpersonateClient";
  gg_trace.Trace(3, kFn, "Enter", "Method ImpersonateClient has been entered.", "");
  if (m_bWin2k) {
    gg_trace.Trace(3, kFn, "Leave", "Method ImpersonateClient has been left.",
                   "Running on Win2k - leave.");
    return S_OK;
  }
  if (m_bImpersonating) {
    gg_trace.Trace(3, kFn, "Leave", "Method ImpersonateClient has been left.",
                   "already impersonated - leave");
    return S_OK;
  }
  DWORD level = 0;
  HRESULT hr = QueryClientImpersonationLevel(&level);
  if (SUCCEEDED(hr)) {
    gg_trace.Trace(4, kFn, "Internal", "", "Impersonation level: %u", static_cast<unsigned>(level));
    // Anonymous and identify levels (1 and 2) do not let the thread act as the client and end in
    // E_FAIL; 3 and 4 pass.
    if (level > RPC_C_IMP_LEVEL_IDENTIFY) {
      // The query has already reverted, so the client has to be impersonated again, this time to
      // stay.
      hr = CoImpersonateClient();
      if (SUCCEEDED(hr))
        m_guard.Set(true);
    } else {
      hr = E_FAIL;
    }
  }
  if (SUCCEEDED(hr)) {
    m_bImpersonating = true;
    gg_trace.Trace(4, kFn, "Internal", "Impersonation succeeded.", "");
  } else {
    gg_trace.Trace(4, kFn, "Internal", "Impersonation failed.", "hr: 0x%08X",
                   static_cast<unsigned>(hr));
  }
  gg_trace.Trace(3, kFn, "Leave", "Method ImpersonateClient has been left.", "hr: 0x%08X",
                 static_cast<unsigned>(hr));
  return hr;
}

HRESULT CCImpersonateClient::RevertToSelf() {
  static constexpr const char* kFn = "CCImpersonateClient::RevertToSelf";
  gg_trace.Trace(3, kFn, "Enter", "Method RevertToSelf has been entered.", "");
  HRESULT hr = S_OK;
  if (!m_bWin2k && m_bImpersonating) {
    hr = CoRevertToSelf();
    m_bImpersonating = false;
    m_guard.Set(false);
  }
  gg_trace.Trace(3, kFn, "Leave", "Method RevertToSelf has been left.", "hr: 0x%08X",
                 static_cast<unsigned>(hr));
  return hr;
}
