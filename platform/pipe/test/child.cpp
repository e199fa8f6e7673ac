// Helper processes for the pipe tests.
#include "child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

// Starts the helper program with posix_spawn and reaps it by asking waitpid every 5 ms, killing it
// when the time is up.
extern char** environ;

namespace pipe_test {

pid_t SpawnHelper(const std::vector<std::string>& args) {
  std::string program = WENDREL_HELPER_PLATFORM_PIPE_CHILD;
  // argv points into these strings, which must stay unchanged until the spawn returns.
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

int WaitChild(pid_t pid, int milliseconds) {
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0)
      return -1;
    if (waited >= milliseconds)
      break;
    timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  // The blocking waitpid after the kill collects the child, so no zombie is left.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace pipe_test
