// Starting and reaping the helper processes of the sync tests (posix_spawn, bounded waits).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sync_test {

// Starts the helper program with `args` (argv[1...]) and this process's environment, so that
// it shares the test's machine root; returns its pid, or -1.
pid_t SpawnHelper(const std::vector<std::string>& args);

// The same for another helper program.
pid_t SpawnHelper(const std::vector<std::string>& args, const std::string& program);

// Waits up to `milliseconds` for the child to end; its exit status (as waitpid gives it), or -1
// when it did not end in time (it is then killed and reaped).
int WaitChild(pid_t pid, int milliseconds);

}  // namespace sync_test
