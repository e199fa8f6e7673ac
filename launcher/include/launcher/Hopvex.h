// The session launcher: starts a command line in the active console session under the
// launcher's own account, in a session of its own, without waiting for it.
#pragma once

#include <optional>
#include <string>

#include "cclib/CCHandle.h"
#include "launcher/ConsoleSession.h"
#include "platform/types.h"

namespace hopvex {

// Exit codes: success only when a program was started. A launcher that ended with 0 also when it
// started nothing (no command line, no active session) would tell its caller that the program
// runs when it does not; each failure has its own code instead.
inline constexpr int kExitStarted = 0;
inline constexpr int kExitNoCommandLine = 1;
inline constexpr int kExitNoSession = 2;
inline constexpr int kExitTokenFailed = 3;
inline constexpr int kExitNotStarted = 4;

// Sets one privilege of the launcher's own token to enabled or not enabled.
BOOL EnablePrivilege(const char* privilege, bool enable);

// Starts `command_line` (program first) with the primary token in the session; null with a
// trace line when the session cannot be set on the token or the process cannot be created.
// A missing session fails as the session change does.
CCHandle LaunchProcessInSession(HANDLE token, const std::wstring& command_line,
                                const std::optional<ConsoleSession>& session, bool hidden);

struct LaunchResult {
  int exit_code = kExitNotStarted;
  CCHandle process;  // the started program, when there is one
};

// The program's steps after tracing is set up: `command_line` is the target's command line.
LaunchResult RunLauncher(const std::wstring& command_line, SessionSource& sessions);

// The entry of the program: traces, joins the arguments after the program's name into the
// target's command line and starts it in logind's active console session.
int HopvexMain(int argc, char** argv);

}  // namespace hopvex
