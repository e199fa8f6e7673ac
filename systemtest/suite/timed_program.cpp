// A test program that tests for a given time and finds nothing, as a sound tool does: its test
// name is its own file name, "-SECONDS=N" its test time (1 to 600), "-id=0xNNNN" its id. It
// answers the service's polls, ends its run on a stop (State 5) and otherwise finishes it
// (State 6) and says so.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/com/runtime.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace {

constexpr long kMaxSeconds = 600;
constexpr auto kStep = std::chrono::milliseconds(100);

}  // namespace

int main(int argc, char** argv) {
  DWORD id = 0;
  long seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 6) == "-id=0x")
      id = static_cast<DWORD>(std::strtoul(std::string(arg.substr(6)).c_str(), nullptr, 16));
    else if (arg.substr(0, 9) == "-SECONDS=")
      seconds = std::strtol(std::string(arg.substr(9)).c_str(), nullptr, 10);
  }
  if (argc < 1 || seconds < 1 || seconds > kMaxSeconds)
    return 160;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 1;
  toolclient::ToolProgram::Instance().SetTestName(
      std::filesystem::path(argv[0]).filename().string().c_str());
  int exit_code = 0;
  {
    CRunwardenClient client;
    client.StartThread(id);
    CThreadInfo record(id);
    const long steps = seconds * 10;
    if (!record.Init(steps, 1, 1))
      exit_code = 2;
    bool stopped = false;
    for (long step = 1; step <= steps && !stopped; ++step) {
      std::this_thread::sleep_for(kStep);
      stopped = client.IsStopped();
      if (step % 10 == 0)
        record.SetProgress(step);
    }
    record.SetState(stopped ? 5 : 6);
    record.Finish();
    client.WaitForEnd();
  }
  CoUninitialize();
  return exit_code;
}
