// The active console session: its id and the display environment a program started in it
// needs. The launcher asks a source for it, so that tests can give a session of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace hopvex {

struct ConsoleSession {
  DWORD id = 0;
  // "NAME=value" entries: DISPLAY or WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XAUTHORITY where known.
  std::vector<std::string> environment;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // Null when no session is active on the console.
  virtual std::optional<ConsoleSession> ActiveConsoleSession() = 0;
};

// logind's answer for seat0: its active session, whose name must be a number, and that
// session's display (X11 display name, or the first Wayland socket of its user's runtime
// folder for a Wayland session).
class LogindSessionSource : public SessionSource {
 public:
  std::optional<ConsoleSession> ActiveConsoleSession() override;
};

// The variables of a display environment; a started program gets the session's, never ours.
bool IsDisplayVariable(const std::string& entry);

// `own` without its display variables, followed by the session's.
std::vector<std::string> SessionEnvironment(const std::vector<std::string>& own,
                                            const ConsoleSession& session);

}  // namespace hopvex
