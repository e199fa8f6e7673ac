// Starting and reaping the helper processes of the pipe tests (posix_spawn, bounded waits).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pipe_test {

// Starts the helper with `args` and this process's environment (so it shares the test's
// machine root); its pid, or -1.
pid_t SpawnHelper(const std::vector<std::string>& args);

// The child's exit code, or -1 when it did not end within `milliseconds` (it is then killed)
// or ended by a signal.
int WaitChild(pid_t pid, int milliseconds);

}  // namespace pipe_test
