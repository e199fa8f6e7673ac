// Sessions: the active console session from logind's seat file, a process's login session, and
// starting a program under a primary token.
#include "platform/session.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/token.h"
#include "proc_fs.h"
#include "token_state.h"

namespace platform {

// Reads which login session is active on the console or owns a process, and starts programs for a
// caller who presents a token. The two session entry points wrap the optional results of the
// platform functions into Windows return values and error codes. The two CreateProcessAsUser
// variants first pass the token through one shared check and then hand the remaining arguments
// unchanged to CreateProcess, so the token decides whether a program starts but not how it runs.
std::optional<DWORD> ActiveConsoleSession(const std::filesystem::path& seat_file) {
  std::optional<std::string> text = detail::ReadSmallFile(seat_file.string());
  if (!text)
    return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Matching at position 0 with the equals sign included keeps longer keys such as
    // "ACTIVE_UID=1000" from being taken for the session.
    if (line.rfind("ACTIVE=", 0) != 0)
      continue;
    std::string name = line.substr(7);
    // strtoull alone would turn "c2" into 0 and "12x" into 12, so a name that is not purely digits
    // yields no session instead of a wrong one.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    unsigned long long id = std::strtoull(name.c_str(), nullptr, 10);
    // 0xFFFFFFFF is what WTSGetActiveConsoleSessionId returns for no session, so it cannot be an
    // id. Numbers too long for strtoull come back as its maximum and stop here too.
    if (id >= 0xFFFFFFFFull)
      return std::nullopt;
    return static_cast<DWORD>(id);
  }
  return std::nullopt;
}

std::optional<DWORD> SessionOfProcess(pid_t pid) {
  return detail::ReadSessionId(pid);
}

}  // namespace platform

DWORD WTSGetActiveConsoleSessionId() {
  return platform::ActiveConsoleSession().value_or(0xFFFFFFFFu);
}

// On failure *sessionId is left untouched, so callers must test the result before reading it.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (sessionId == nullptr || processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<DWORD> session = platform::SessionOfProcess(static_cast<pid_t>(processId));
  if (!session) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = *session;
  return TRUE;
}

namespace {

// CreateProcessAsUser starts nothing under another account: the token must be a primary token
// of our own uid and gid.
bool TokenMayStart(HANDLE token) {
  // TokenOfHandle has already set the last error when it returns null.
  std::shared_ptr<platform::detail::TokenState> state =
      platform::detail::TokenOfHandle(token, TOKEN_ASSIGN_PRIMARY);
  if (!state)
    return false;
  if (state->type() != TokenPrimary) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return false;
  }
  if (state->identity().uid != ::geteuid() || state->identity().gid != ::getegid()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

}  // namespace

BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                          LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation) {
  if (!TokenMayStart(token))
    return FALSE;
  return CreateProcessA(applicationName, commandLine, processAttributes, threadAttributes,
                        inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                        processInformation);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  if (!TokenMayStart(token))
    return FALSE;
  return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes,
                        inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                        processInformation);
}
