// Environment variables by the Windows rules: names compare without case, and "%NAME%" in a
// text is replaced by the variable's value, unknown names and a lone "%" staying as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// The value of a variable: the exact name first, then a name that differs only in case. A few
// names every Windows process has (TEMP, TMP, SystemRoot, windir) fall back to the platform's
// folders when the environment lacks them.
std::optional<std::string> GetEnvironment(std::string_view name);

// Sets a variable (replacing one whose name differs only in case, under that spelling), or
// removes it when `value` is absent. False with the last error set when the name is not valid.
bool SetEnvironment(std::string_view name, std::optional<std::string_view> value);

// Replaces every "%NAME%" whose variable exists by its value.
std::string ExpandEnvironment(std::string_view text);

}  // namespace platform

// Return the characters needed including the terminating NUL; when that is more than `size`,
// nothing is copied (an empty text is stored when there is room for one).
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// Returns the length without the NUL, or the size needed including it when `size` is too small;
// 0 with ERROR_ENVVAR_NOT_FOUND when the variable does not exist.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// A null value removes the variable.
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

inline DWORD ExpandEnvironmentStrings(LPCSTR source, LPSTR destination, DWORD size) {
  return ExpandEnvironmentStringsA(source, destination, size);
}
inline DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination, DWORD size) {
  return ExpandEnvironmentStringsW(source, destination, size);
}
inline DWORD GetEnvironmentVariable(LPCSTR name, LPSTR buffer, DWORD size) {
  return GetEnvironmentVariableA(name, buffer, size);
}
inline DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return GetEnvironmentVariableW(name, buffer, size);
}
inline BOOL SetEnvironmentVariable(LPCSTR name, LPCSTR value) {
  return SetEnvironmentVariableA(name, value);
}
inline BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) {
  return SetEnvironmentVariableW(name, value);
}
