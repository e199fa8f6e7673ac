// Environment variables with names compared without case, and "%NAME%" expansion.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "buffer_copy.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

// Reads, changes and expands the process environment for callers who expect names to match without
// regard to case. The A entry points pass their texts on as they are and the W ones convert to
// UTF-8, then both call the functions in the platform namespace; expansion looks up its names
// through GetEnvironment. Reading and changing both settle the stored spelling first, under one
// lock, so a name given in another case refers to the entry that already exists. A few names
// missing from the environment still get a computed value, which is not written back to it.
extern char** environ;

namespace platform {
namespace {

// getenv and setenv are not safe against each other; every access of ours goes through here.
std::mutex& EnvironmentLock() {
  // The mutex is never deleted, so code that runs while static objects are destroyed can still
  // lock it.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The spelling under which `name` is in the environment: itself, or the first entry whose name
// differs only in case. Called with the lock held.
std::optional<std::string> StoredName(std::string_view name) {
  std::string exact(name);
  // An exact match wins, so "Path" and "PATH" stay apart when both are stored.
  if (std::getenv(exact.c_str()) != nullptr)
    return exact;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && EqualsNoCase(text.substr(0, equals), name)) {
      return std::string(text.substr(0, equals));
    }
  }
  return std::nullopt;
}

// What a Windows process always finds in its environment.
std::optional<std::string> WellKnown(std::string_view name) {
  if (EqualsNoCase(name, "TEMP") || EqualsNoCase(name, "TMP")) {
    std::string temp = TempDirectory();
    // Drops one closing slash, "/tmp/" to "/tmp", but keeps a bare "/".
    if (temp.size() > 1 && temp.back() == '/')
      temp.pop_back();
    return temp;
  }
  if (EqualsNoCase(name, "SystemRoot") || EqualsNoCase(name, "windir")) {
    return (MachineRoot() / "Windows").string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetEnvironment(std::string_view name) {
  if (!ValidName(name))
    return std::nullopt;
  {
    std::lock_guard lock(EnvironmentLock());
    if (std::optional<std::string> stored = StoredName(name)) {
      // StoredName found the name under this same lock. The copy is made before the lock is
      // released because a later setenv may invalidate getenv's pointer.
      return std::string(std::getenv(stored->c_str()));
    }
  }
  return WellKnown(name);
}

bool SetEnvironment(std::string_view name, std::optional<std::string_view> value) {
  if (!ValidName(name) || (value && value->find('\0') != std::string_view::npos)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard lock(EnvironmentLock());
  // With "PATH" stored, setting "Path" changes "PATH" instead of adding a second entry. No value
  // removes the variable, while an empty value keeps it.
  std::string target = StoredName(name).value_or(std::string(name));
  int result =
      value ? ::setenv(target.c_str(), std::string(*value).c_str(), 1) : ::unsetenv(target.c_str());
  if (result != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Works in one pass, so percent signs inside a value are not expanded again. In "a%%TEMP%" the
    // first pair is empty: one "%" is added and i moves to index 2, where "%TEMP%" is read as a
    // name.
    std::size_t open = text.find('%', i);
    if (open == std::string_view::npos)
      break;
    std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos)
      break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value = name.empty() ? std::nullopt : GetEnvironment(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else if (name.empty()) {
      // "%%": the second "%" may open a name of its own.
      out.push_back('%');
      i = close;
    } else {
      // An unknown name stays in the text with both percent signs.
      out.append(text.substr(open, close - open + 1));
      i = close + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace platform

namespace {

template <class Char>
DWORD ExpandInto(std::basic_string_view<Char> expanded, Char* destination, DWORD size) {
  // Counts the terminator: "abc" needs 4. With a size of 3 the buffer gets an empty text and 4 is
  // still returned, so callers must compare the result with their size.
  DWORD needed = static_cast<DWORD>(expanded.size()) + 1;
  if (destination != nullptr && needed <= size) {
    std::copy(expanded.begin(), expanded.end(), destination);
    destination[expanded.size()] = Char{};
  } else if (destination != nullptr && size > 0) {
    // A cut path would be worse than none: the caller sees the size it needs instead.
    destination[0] = Char{};
  }
  return needed;
}

}  // namespace

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  // A null destination is valid only with size 0, which asks for the needed size.
  if (source == nullptr || (destination == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string expanded = platform::ExpandEnvironment(source);
  return ExpandInto<char>(expanded, destination, size);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr || (destination == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring expanded =
      platform::Utf8ToWide(platform::ExpandEnvironment(platform::WideToUtf8(source)));
  return ExpandInto<wchar_t>(expanded, destination, size);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  std::optional<std::string> value =
      name == nullptr ? std::nullopt : platform::GetEnvironment(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // A last error of ERROR_SUCCESS lets the caller tell an empty value from a missing variable.
  if (value->empty())
    SetLastError(ERROR_SUCCESS);
  return platform::detail::CopyOrNeeded<char>(*value, buffer, size);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::optional<std::string> value =
      name == nullptr ? std::nullopt : platform::GetEnvironment(platform::WideToUtf8(name));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (value->empty())
    SetLastError(ERROR_SUCCESS);
  // Converted before copying so that the size is counted in wide characters, not UTF-8 bytes.
  std::wstring wide = platform::Utf8ToWide(*value);
  return platform::detail::CopyOrNeeded<wchar_t>(wide, buffer, size);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<std::string_view> text;
  if (value != nullptr)
    text = value;
  return platform::SetEnvironment(name, text) ? TRUE : FALSE;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Must outlive the SetEnvironment call, since text only views it.
  std::string narrow = value != nullptr ? platform::WideToUtf8(value) : std::string();
  std::optional<std::string_view> text;
  if (value != nullptr)
    text = narrow;
  return platform::SetEnvironment(platform::WideToUtf8(name), text) ? TRUE : FALSE;
}
