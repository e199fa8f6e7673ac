// Adopted processes of a supervisor: found as the children /proc names, reaped by their pid.
#include "adopted.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace platform::scm::detail {
namespace {

// The parent of `pid` from /proc/<pid>/stat (after the command's closing parenthesis); 0 when it
// cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size())
    return 0;
  // ") S ppid ..."
  const char* rest = text.c_str() + close + 2;
  const char* space = std::strchr(rest, ' ');
  return space != nullptr ? static_cast<pid_t>(std::atol(space + 1)) : 0;
}

}  // namespace

bool BecomeSubreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void ReapAdopted(pid_t keep) {
  for (int round = 0; round < 64; ++round) {
    siginfo_t info{};
    // A look without reaping: the service is reaped by its own waiter.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
        info.si_pid == keep)
      return;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

std::vector<pid_t> AdoptedChildren(pid_t keep) {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == keep)
      continue;
    if (ParentOf(static_cast<pid_t>(pid)) == self)
      children.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

int EndAdopted(pid_t keep, unsigned bound_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  int ended = 0;
  // A process ended may leave children of its own, which come to us in turn.
  for (int pass = 0; pass < 8; ++pass) {
    std::vector<pid_t> children = AdoptedChildren(keep);
    if (children.empty())
      break;
    for (pid_t child : children) {
      // Our own child: its id cannot have gone to another process before we reap it.
      if (::kill(child, SIGKILL) == 0)
        ++ended;
    }
    for (pid_t child : children) {
      while (::waitpid(child, nullptr, WNOHANG) == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      break;
  }
  return ended;
}

}  // namespace platform::scm::detail
