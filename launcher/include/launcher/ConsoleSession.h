// The active console session: its id and the display environment a program started in it
// needs. The launcher asks a source for it, so that tests can give a session of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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

// logind's answer for seat0, read from its state files below `run_root` ("systemd/seats/seat0"
// names the active session and its user, "systemd/sessions/<name>" that session's type and
// display): the active session, whose name must be a number, and that session's display (X11
// display name, or the first Wayland socket of its user's runtime folder for a Wayland
// session). The program started runs as root, so it gets only what the session's user cannot
// turn against it: the runtime folder and a Wayland socket only as what they are (no link
// followed), an Xauthority file only when it is a regular file, not a link, of that user's.
class LogindSessionSource : public SessionSource {
 public:
  using HomeLookup = std::function<std::filesystem::path(uid_t)>;
  // `home` gives a user's home folder (the password database when none is given).
  explicit LogindSessionSource(std::filesystem::path run_root = "/run", HomeLookup home = {});
  std::optional<ConsoleSession> ActiveConsoleSession() override;

 private:
  std::filesystem::path run_root_;
  HomeLookup home_;
};

// The variables of a display environment; a started program gets the session's, never ours.
bool IsDisplayVariable(const std::string& entry);

// `own` without its display variables, followed by the session's.
std::vector<std::string> SessionEnvironment(const std::vector<std::string>& own,
                                            const ConsoleSession& session);

}  // namespace hopvex
