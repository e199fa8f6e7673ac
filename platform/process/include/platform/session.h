// Sessions: the session of the active console user (logind's first seat), the session of a
// process (its login session id; 0 for services, which have none), and starting a program
// under a primary token.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "platform/types.h"

namespace platform {

// The numeric id of the active session of the seat described by `seat_file` (logind's
// "ACTIVE=" line); null when there is none or its name is not a number.
std::optional<DWORD> ActiveConsoleSession(
    const std::filesystem::path& seat_file = "/run/systemd/seats/seat0");

// The login session of a process (/proc/<pid>/sessionid), 0 when it has none; null when the
// process cannot be read.
std::optional<DWORD> SessionOfProcess(pid_t pid);

}  // namespace platform

// 0xFFFFFFFF when no session is attached to the console.
DWORD WTSGetActiveConsoleSessionId();

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// Starts a program with a primary token (from OpenProcessToken or DuplicateTokenEx, with
// TOKEN_ASSIGN_PRIMARY) as CreateProcess does. The token must be of the caller's own uid and
// gid (ERROR_NOT_SUPPORTED otherwise: a program is never started under another account here);
// an impersonation token gives ERROR_BAD_TOKEN_TYPE. The token's session id is not applied to
// the child, which stays in the caller's session.
BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                          LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
