// Holds a CCGlobalMutex for the tests: `cclib_mutex_holder <name> release|abandon` locks the
// mutex, prints "locked" (or "failed"), and when its standard input closes either releases the
// mutex and prints "unlocked", or ends at once without releasing it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cclib/CCGlobalMutex.h"

namespace {

// Until the parent closes our input; bounded, so that a lost parent cannot keep us alive.
void WaitForInputClosed() {
  for (int rounds = 0; rounds < 600; ++rounds) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0)
        return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 64;
  bool abandon = std::strcmp(argv[2], "abandon") == 0;
  CCGlobalMutex mutex(argv[1]);
  if (!mutex.Lock()) {
    std::printf("failed\n");
    std::fflush(stdout);
    return 2;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  WaitForInputClosed();
  if (abandon)
    _exit(0);
  mutex.Unlock();
  std::printf(mutex.IsLocked() ? "still locked\n" : "unlocked\n");
  std::fflush(stdout);
  return 0;
}
