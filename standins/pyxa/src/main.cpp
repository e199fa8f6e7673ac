// PyxaServer: the status server stand-in, for tests of the status pipe client and for watching
// a run by hand. Ends on SIGINT or SIGTERM, or as its options say.
#include <signal.h>

#include <atomic>
#include <iostream>

#include "pyxa/pyxa_server.h"

namespace {

std::atomic<bool> stop_requested{false};

void OnSignal(int) {
  stop_requested.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      std::cout << pyxa::kUsage;
      return 0;
    }
  }
  std::string error;
  std::optional<pyxa::Options> options = pyxa::ParseOptions(args, error);
  if (!options) {
    std::cerr << "PyxaServer: " << error << "\n" << pyxa::kUsage;
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return pyxa::Serve(*options, std::cout, stop_requested);
}
