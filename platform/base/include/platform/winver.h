// The Windows version the system's code is shown. By default the newest the system supports
// (6.0, build 6002), so that every code path written for newer versions is taken; a test or a
// demo sets another with WENDREL_WINDOWS_VERSION or the file "<machine root>/Windows/version",
// either holding "major.minor[.build]".
#pragma once

#include <optional>
#include <string_view>

#include "platform/types.h"

namespace platform {

struct WindowsVersion {
  DWORD major = 6;
  DWORD minor = 0;
  DWORD build = 6002;
  bool is_default = true;
};

// "major.minor[.build]", blanks around it allowed; nothing for any other text.
std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text);

// The environment variable when it holds a valid version, else the file when it does, else
// the default.
WindowsVersion EmulatedWindowsVersion();

}  // namespace platform

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

using LPOSVERSIONINFOA = OSVERSIONINFOA*;
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

// dwOSVersionInfoSize must be the size of the basic or the extended structure; otherwise FALSE
// with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
BOOL GetVersionExW(LPOSVERSIONINFOW info);

// Major version in the low byte, minor in the next, build in the high word.
DWORD GetVersion();

// The extended structures are passed by the same entry points, as the callers cast them.
inline BOOL GetVersionExA(OSVERSIONINFOEXA* info) {
  return GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(info));
}
inline BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  return GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(info));
}
inline BOOL GetVersionEx(LPOSVERSIONINFOA info) {
  return GetVersionExA(info);
}
inline BOOL GetVersionEx(OSVERSIONINFOEXA* info) {
  return GetVersionExA(info);
}
inline BOOL GetVersionEx(LPOSVERSIONINFOW info) {
  return GetVersionExW(info);
}
inline BOOL GetVersionEx(OSVERSIONINFOEXW* info) {
  return GetVersionExW(info);
}
