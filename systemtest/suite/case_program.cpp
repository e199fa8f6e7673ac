// A test program that plays one case of the service's tests, chosen by "-CASE=":
//   NOCONNECT     starts and never connects to the test handler; ends after its seconds
//   READY         writes its row, puts it in State 1 (ready) and stays so for its seconds
//   WARNAFTERERR  reports an error and then a warning, and finishes
//   ENDGATE       tests for its seconds, says it ended, then waits until the file named by
//                 "-GATE=" exists (it writes "<gate>.waiting" first) before it writes its end:
//                 an error, State 6, its final records; it writes "<gate>.kept" with the number
//                 of records it had to keep, and ends once they are written
// Its test name is its own file name, "-SECONDS=N" its test time, "-id=0xNNNN" its id.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "timed_start.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/RecordBacklog.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kStep = std::chrono::milliseconds(100);
// How long ENDGATE waits for its gate.
constexpr auto kGateWait = std::chrono::seconds(180);

std::string Option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, name.size()) == name)
      return std::string(arg.substr(name.size()));
  }
  return std::string();
}

// Runs for `seconds`, answering the service; false when it was stopped.
bool RunFor(CRunwardenClient& client, CThreadInfo* record, long seconds) {
  const long steps = seconds * 10;
  for (long step = 1; step <= steps; ++step) {
    std::this_thread::sleep_for(kStep);
    if (client.IsStopped())
      return false;
    if (record != nullptr && step % 10 == 0)
      record->SetProgress(step);
  }
  return true;
}

void WaitForGate(const fs::path& gate) {
  std::ofstream(gate.string() + ".waiting") << "waiting\n";
  const auto end = std::chrono::steady_clock::now() + kGateWait;
  std::error_code ec;
  while (!fs::exists(gate, ec) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(kStep);
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  const std::optional<systemtest::TimedArguments> arguments =
      systemtest::BeginTimedProgram(argc, argv, &exit_code);
  if (!arguments)
    return exit_code;
  const std::string which = Option(argc, argv, "-CASE=");
  const DWORD id = arguments->id;
  const long seconds = arguments->seconds;
  if (which == "NOCONNECT") {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    CoUninitialize();
    return 0;
  }
  {
    CRunwardenClient client;
    client.StartThread(id);
    CThreadInfo record(id);
    if (!record.Init(seconds * 10, 1, 1))
      exit_code = 2;
    if (which == "READY") {
      record.SetState(1);
      RunFor(client, nullptr, seconds);
      record.SetState(6);
      record.Finish();
      client.WaitForEnd();
    } else if (which == "WARNAFTERERR") {
      record.ReportError(2, 0x0B07, "an error of the run");
      record.ReportWarning(1, 0x0600, "a warning after it");
      record.SetState(6);
      record.Finish();
      client.WaitForEnd();
    } else if (which == "ENDGATE") {
      const bool whole = RunFor(client, &record, seconds);
      // As the memory test ends: the service hears of the end first, the records follow.
      client.WaitForEnd();
      WaitForGate(Option(argc, argv, "-GATE="));
      record.ReportError(2, 0x0B07, "found at the end");
      record.SetState(whole ? 6 : 5);
      record.Finish();
    } else {
      exit_code = 160;
    }
  }
  // The records left unwritten are kept once their wrappers have gone.
  if (which == "ENDGATE")
    std::ofstream(Option(argc, argv, "-GATE=") + ".kept")
        << toolclient::RecordBacklog::Instance().Size() << "\n";
  if (!toolclient::WriteKeptRecords())
    exit_code = 3;
  CoUninitialize();
  return exit_code;
}
