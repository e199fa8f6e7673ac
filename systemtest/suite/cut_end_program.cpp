// A test program whose end is cut where a kill at the memory test's end cuts it: it tests for
// the seconds it is given with two workers, each with its own rows as the memory test's workers
// have, finds nothing, and finishes them: the first whole, the second up to its last lines (State
// 6 and its final action), and then stops itself (SIGSTOP) before the second's result gets its
// end time, the last thing a program writes. Continued, it writes it and ends. Its test name is
// its own file name, "-SECONDS=N" its test time (1 to 600), "-id=0xNNNN" its id.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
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
    CThreadInfo first(id + 1);
    CThreadInfo second(id + 2);
    const long steps = seconds * 10;
    if (!first.Init(steps, 1, 1) || !second.Init(steps, 1, 1))
      exit_code = 2;
    for (long step = 1; step <= steps && !client.IsStopped(); ++step) {
      std::this_thread::sleep_for(kStep);
      if (step % 10 == 0) {
        first.SetProgress(step);
        second.SetProgress(step);
      }
    }
    first.SetState(6);
    first.Finish();
    second.SetState(6);
    // What the single test's end writes, as Finish writes it before the result's end.
    CC_KwoSingleTest* test = second.SingleTest();
    const std::string action = toolclient::ToolProgram::Instance().Profile().final_action +
                               test->GetCurrentAction() + ")";
    test->SetCurrentAction(action.c_str());
    test->Put();
    ::raise(SIGSTOP);
    second.Finish();
    client.WaitForEnd();
  }
  CoUninitialize();
  return exit_code;
}
