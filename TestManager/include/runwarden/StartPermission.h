// Who may have the service start which program with which command line. The service runs its
// programs as root, so a caller other than root (and the service's own user) starts only what
// the installation's tool information describes, as a suite starts it: a tool's program with
// the command line of one of its levels. A command line of its own (a file to write, a log to
// clear) is root's alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace runwarden {

// Whether `user` acts for every user of the machine: root, the service's own account, or the
// machine root's owner (for a service that does not run as root). Only they start what
// ToolInfo.xml does not describe, and ask for what acts on every user's records, tools or
// schedules.
bool ActsForEveryone(uid_t user);

// Whether `user` may start `test_name` with `command_line`.
bool MayStart(uid_t user, const std::string& test_name, const std::string& command_line);

// Whether the user the calling thread works for (handlers::CallingUser: the identity the COM
// layer took from the peer's socket, or that a peer of root's named for its client, never a
// value the caller sent) may start it.
bool CallerMayStart(const std::string& test_name, const std::string& command_line);

// Whether the user the calling thread works for (as CallerMayStart) acts for every user.
bool CallerActsForEveryone();

// Whether ToolInfo.xml of the installation describes the start: a tool started under
// `test_name` (its Exe, else its Toolname) whose Global and level arguments of one level give
// `command_line`. False when the file cannot be read or others than root could change it.
bool IsDescribedStart(const std::string& test_name, const std::string& command_line);

}  // namespace runwarden
