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

// The program's exit status for a result of RunScCommand. An exit status keeps 8 bits, so the
// Win32 codes are mapped, each failure to a non-zero status:
//   0          success
//   1 to 99    the Win32 error of the same number (5 access denied, 87 bad command line, ...)
//   151 to 199 the service control errors 1051 to 1099 (1060 no such service -> 160,
//              1056 already running -> 156, 1062 not started -> 162, 1073 exists -> 173)
//   255        any other error; the "sc: ..." line names it with its number
int ScExitStatus(int result);

}  // namespace platform::scm
