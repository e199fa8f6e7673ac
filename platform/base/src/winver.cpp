// The emulated Windows version: default, environment variable or machine file.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/winver.h"

namespace platform {
namespace {

// Decides which Windows version programs are told they run on and reports it in the shapes of
// GetVersionEx and GetVersion. EmulatedWindowsVersion asks the environment variable, then the
// machine file, then falls back to the default; both sources go through ParseWindowsVersion.
// Describe turns the result into the extended ANSI structure, which the wide call copies field by
// field. Nothing is cached, so each call looks the version up again.
std::optional<DWORD> ParseNumber(std::string_view text, DWORD limit) {
  // Ten digits at most keep the sum far inside 64 bits, so the limit test below sees the true
  // value.
  if (text.empty() || text.size() > 10)
    return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > limit)
    return std::nullopt;
  return static_cast<DWORD>(value);
}

std::optional<WindowsVersion> FromFile() {
  std::ifstream in(MachineRoot() / "Windows" / "version");
  if (!in)
    return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, so the byte count is used instead
  // of the state. Unread NULs left in the text would make the last number fail to parse.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseWindowsVersion(text);
}

// What GetVersionEx fills in for a version, in the extended ANSI shape.
OSVERSIONINFOEXA Describe(const WindowsVersion& version) {
  OSVERSIONINFOEXA info{};
  info.dwMajorVersion = version.major;
  info.dwMinorVersion = version.minor;
  info.dwBuildNumber = version.build;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  info.wProductType = VER_NT_WORKSTATION;
  // A parsed version has this flag off, so even an explicit "6.0.6002" reports no service pack.
  if (version.is_default) {
    // Build 6002 is the second service pack of 6.0.
    std::strcpy(info.szCSDVersion, "Service Pack 2");
    info.wServicePackMajor = 2;
  }
  return info;
}

}  // namespace

std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  std::size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos)
    return std::nullopt;
  std::size_t dot2 = text.find('.', dot1 + 1);
  std::optional<DWORD> major = ParseNumber(text.substr(0, dot1), 255);
  std::optional<DWORD> minor =
      ParseNumber(text.substr(dot1 + 1, dot2 == std::string_view::npos ? std::string_view::npos
                                                                       : dot2 - dot1 - 1),
                  255);
  std::optional<DWORD> build = dot2 == std::string_view::npos
                                   ? std::optional<DWORD>(0)
                                   : ParseNumber(text.substr(dot2 + 1), 0xFFFF);
  if (!major || !minor || !build)
    return std::nullopt;
  return WindowsVersion{*major, *minor, *build, false};
}

WindowsVersion EmulatedWindowsVersion() {
  if (const char* env = std::getenv("WENDREL_WINDOWS_VERSION")) {
    // Text that doesn't parse is no error; the search moves on to the machine file.
    if (std::optional<WindowsVersion> version = ParseWindowsVersion(env))
      return *version;
  }
  if (std::optional<WindowsVersion> version = FromFile())
    return *version;
  return WindowsVersion{};
}

}  // namespace platform

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller's structure is either shape; only its own size is read and written.
  DWORD size = 0;
  std::memcpy(&size, static_cast<const void*>(info), sizeof size);
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  OSVERSIONINFOEXA full = platform::Describe(platform::EmulatedWindowsVersion());
  full.dwOSVersionInfoSize = size;
  // The short structure is the leading part of the extended one, so copying size bytes serves
  // both. The size field was set to the caller's own value first, as this copy overwrites it.
  std::memcpy(static_cast<void*>(info), &full, size);
  return TRUE;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = 0;
  std::memcpy(&size, static_cast<const void*>(info), sizeof size);
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  OSVERSIONINFOEXA narrow = platform::Describe(platform::EmulatedWindowsVersion());
  OSVERSIONINFOEXW full{};
  full.dwOSVersionInfoSize = size;
  full.dwMajorVersion = narrow.dwMajorVersion;
  full.dwMinorVersion = narrow.dwMinorVersion;
  full.dwBuildNumber = narrow.dwBuildNumber;
  full.dwPlatformId = narrow.dwPlatformId;
  // The terminator isn't copied; it comes from the zeroed structure.
  for (std::size_t i = 0; narrow.szCSDVersion[i] != '\0'; ++i) {
    full.szCSDVersion[i] = static_cast<WCHAR>(narrow.szCSDVersion[i]);
  }
  full.wServicePackMajor = narrow.wServicePackMajor;
  full.wServicePackMinor = narrow.wServicePackMinor;
  full.wSuiteMask = narrow.wSuiteMask;
  full.wProductType = narrow.wProductType;
  std::memcpy(static_cast<void*>(info), &full, size);
  return TRUE;
}

DWORD GetVersion() {
  platform::WindowsVersion version = platform::EmulatedWindowsVersion();
  // Major goes in the lowest byte, minor in the next and build in the upper half: 6.1.7601 gives
  // 0x1DB10106.
  return (version.major & 0xFF) | ((version.minor & 0xFF) << 8) | ((version.build & 0xFFFF) << 16);
}
