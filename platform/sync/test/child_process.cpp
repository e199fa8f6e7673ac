// Helper processes for the sync tests.
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

// Starts helper programs with this process's environment and collects them within a time limit, so
// that a hanging helper cannot hang the test.
extern char** environ;

namespace sync_test {

pid_t SpawnHelper(const std::vector<std::string>& args) {
  return SpawnHelper(args, WENDREL_HELPER_PLATFORM_SYNC_CHILD);
}

pid_t SpawnHelper(const std::vector<std::string>& args, const std::string& program_path) {
  std::string program = program_path;
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawn wants pointers to writable characters, hence the copies; the vector must not grow
  // once the pointers are taken.
  std::vector<std::string> copies = args;
  for (std::string& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

int WaitChild(pid_t pid, int milliseconds) {
  // Counts nominal 5 ms pauses, not real time: a limit of 12 polls at 0, 5, 10 and 15, then kills.
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return status;
    if (done < 0)
      return -1;
    if (waited >= milliseconds)
      break;
    timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  int status = 0;
  // Collects the killed child so that no zombie stays behind.
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace sync_test
