// A test program that tests for a given time and finds nothing, as a sound tool does: its test
// name is its own file name, "-SECONDS=N" its test time (1 to 600), "-id=0xNNNN" its id. It
// answers the service's polls, ends its run on a stop (State 5) and otherwise finishes it
// (State 6) and says so; with "-LINGER=N" it then takes N seconds more to end, as a program does
// that frees much.
#include <chrono>
#include <optional>
#include <thread>

#include "timed_start.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace {

constexpr auto kStep = std::chrono::milliseconds(100);

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  const std::optional<systemtest::TimedArguments> arguments =
      systemtest::BeginTimedProgram(argc, argv, &exit_code);
  if (!arguments)
    return exit_code;
  const DWORD id = arguments->id;
  const long seconds = arguments->seconds;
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
    std::this_thread::sleep_for(std::chrono::seconds(arguments->linger_seconds));
  }
  CoUninitialize();
  return exit_code;
}
