// `wsvc`: the supervisor of one service. The service control manager starts it as
//   wsvc --start NAME -- [ARGS...]   (the one result line goes to standard output)
// and a systemd unit runs it as
//   wsvc --foreground NAME           (a stop of the unit, SIGTERM, is the stop control).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/private_files.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "supervisor.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: wsvc --start NAME -- [ARGS...] | wsvc --foreground NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves these to the signal descriptor.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() < 2)
    return Usage();
  platform::scm::Supervisor::Options options;
  options.name = args[1];
  if (args[0] == "--start") {
    if (args.size() < 3 || args[2] != "--")
      return Usage();
    options.args.assign(args.begin() + 3, args.end());
    options.outcome_fd = STDOUT_FILENO;
  } else if (args[0] != "--foreground" || args.size() != 2) {
    return Usage();
  }
  if (platform::scm::CheckServiceName(options.name) != ERROR_SUCCESS) {
    std::fprintf(stderr, "wsvc: invalid service name\n");
    if (options.outcome_fd >= 0)
      std::printf("%u\n", ERROR_INVALID_NAME);
    return 2;
  }
  // Root supervises only in a machine root that root owns, with the folders it works in (its
  // socket, lock, status and log; the service's working folder) root's too.
  std::string why = platform::MachineRootRefusal();
  for (const char* folder : {"run/scm", "Windows"}) {
    if (why.empty())
      why = platform::MachineFolderRefusal(platform::MachineRoot() / folder);
  }
  if (!why.empty()) {
    platform::TellRefusal(why);
    if (options.outcome_fd >= 0)
      std::printf("%u\n", ERROR_ACCESS_DENIED);
    return 1;
  }
  platform::registry::KeepViewPublished();
  platform::scm::Supervisor supervisor(std::move(options));
  return supervisor.Run();
}
