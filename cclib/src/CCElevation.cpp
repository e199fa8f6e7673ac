// CCElevation over the platform's tokens: uid 0 is the elevated administrator.
#include "cclib/CCElevation.h"

#include "cclib/CCHandle.h"
#include "cclib/CCRegistryKey.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/token.h"
#include "platform/winver.h"
#include "trace/CCVeskTrace.h"

namespace {

// Decides whether the caller runs elevated, reading the token and the registry afresh on each
// call. IsElevated asks the thread's token first and the process's token if that cannot be opened;
// on systems before version 6 it reports elevated without asking. For revision kNewer a negative
// answer is then put to IsIgnoreRegkeySet, where a nonzero IgnoreElevationCheck value turns it
// into a positive one.
constexpr const char* kCommonSettingsKey = "SOFTWARE\\Norvane\\Common";

}  // namespace

CCElevation::CCElevation(CCLibRevision revision) : m_revision(revision) {
  gg_trace.Trace(5, "CCElevation::CCElevation", "Enter",
                 "A CCElevation object is being constructed.", "");
  gg_trace.Trace(5, "CCElevation::CCElevation", "Leave",
                 "A CCElevation object has been constructed.", "");
}

bool CCElevation::IsElevated() const {
  static constexpr const char* kFn = "CCElevation::IsElevated";
  gg_trace.Trace(5, kFn, "Enter", "Method IsElevated has been entered.", "");
  bool elevated = false;
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  // The elevation query exists from Windows version 6.0 on, so 5.1, for example, goes to the last
  // branch.
  if (GetVersionExA(&version) != FALSE && version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
      version.dwMajorVersion > 5) {
    HANDLE raw = nullptr;
    // The short circuit matters: the process token is opened only after the thread's could not be,
    // so raw holds whichever was opened, and the error branch needs both calls to fail.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) == FALSE &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw) == FALSE) {
      gg_trace.Trace(1, kFn, "Internal", "OpenProcessToken failed with ", "%d",
                     static_cast<int>(GetLastError()));
    } else {
      CCHandle token(raw);
      TOKEN_ELEVATION elevation{};
      DWORD size = 0;
      if (GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size) !=
          FALSE) {
        elevated = elevation.TokenIsElevated != 0;
      } else {
        gg_trace.Trace(1, kFn, "Internal", "GetTokenInformation failed with ", "%d",
                       static_cast<int>(GetLastError()));
      }
    }
  } else {
    gg_trace.Trace(4, kFn, "Internal", "Not Vista, but indicated elevated state!", "");
    elevated = true;
  }
  // Failed token calls leave elevated false and come through here too. The override can only raise
  // the answer, never lower it.
  if (!elevated && m_revision == CCLibRevision::kNewer)
    elevated = IsIgnoreRegkeySet();
  gg_trace.Trace(5, kFn, "Leave", "Method IsElevated has been left.", "%d", elevated ? 1 : 0);
  return elevated;
}

// A key or value that is missing or cannot be read counts as not set.
bool CCElevation::IsIgnoreRegkeySet() const {
  static constexpr const char* kFn = "CCElevation::IsIgnoreRegkeySet";
  gg_trace.Trace(5, kFn, "Enter", "Method IsIgnoreRegkeySet has been entered.", "");
  bool set = false;
  LONG opened = ERROR_SUCCESS;
  CCRegistryKey key(HKEY_LOCAL_MACHINE, kCommonSettingsKey, KEY_READ, &opened);
  if (!key.IsOpen()) {
    gg_trace.Trace(1, kFn, "Internal", "",
                   "Could not open regkey HKLM\\SOFTWARE\\Norvane\\Common. RegOpenKeyEx returned: "
                   "0x%x",
                   static_cast<unsigned>(opened));
  } else {
    // Four bytes are read whatever the value's type, as the override has always been read.
    DWORD value = 0;
    // A string value "0" holds the bytes 0x30 and 0x00, which read as 48 and so also switch the
    // override on; a value longer than four bytes fails with ERROR_MORE_DATA and leaves it off.
    LONG result = RegKeyQueryDword(key.GetHandle(), "IgnoreElevationCheck", &value);
    if (result != ERROR_SUCCESS) {
      gg_trace.Trace(1, kFn, "Internal", "",
                     "Could not query the value of \"IgnoreElevationCheck\". RegQueryValueEx "
                     "returned: 0x%x",
                     static_cast<unsigned>(result));
    } else if (value != 0) {
      gg_trace.Trace(3, kFn, "Internal", "",
                     "Found \"IgnoreElevationCheck\" with other value then zero. ElevationCheck "
                     "will be ignorde!");
      set = true;
    }
  }
  gg_trace.Trace(5, kFn, "Leave", "Method IsIgnoreRegkeySet has been left.", "return: %s",
                 set ? "true" : "false");
  return set;
}
