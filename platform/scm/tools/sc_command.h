// The `sc` console command: query, start, stop and control services, create, configure and
// delete them, start the auto-start services of a machine root (boot), and write a service's
// systemd unit.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace platform::scm {

// Runs one command (`args` without the program name). Returns 0, or the Win32 error code with
// one "sc: ..." line on `err`.
int RunScCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace platform::scm
