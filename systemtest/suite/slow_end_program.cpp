// A test program that says it ended before it has written its last records and taken 15 seconds
// more for them, as a memory test does that frees many gigabytes: its test name is "SlowEnd",
// it reads its id from "-id=0xNNNN" among its arguments.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/com/runtime.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace {

constexpr int kEndSeconds = 15;

}  // namespace

int main(int argc, char** argv) {
  DWORD id = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 6) == "-id=0x")
      id = static_cast<DWORD>(std::strtoul(std::string(arg.substr(6)).c_str(), nullptr, 16));
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 1;
  toolclient::ToolProgram::Instance().SetTestName("SlowEnd");
  int exit_code = 0;
  {
    CRunwardenClient client;
    client.StartThread(id);
    CThreadInfo record(id);
    if (!record.Init(10, 1, 1))
      exit_code = 2;
    record.SetProgress(10);
    // The service hears of the end at its next poll; the records come long after.
    client.WaitForEnd();
    std::this_thread::sleep_for(std::chrono::seconds(kEndSeconds));
    record.SetState(6);
    record.Finish();
  }
  CoUninitialize();
  return exit_code;
}
