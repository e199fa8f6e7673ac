// The server management test run by the test handler service as an installation runs it,
// against the stand-in of the server management software answering from a scenario file. The
// dialog run is paused, resumed and stopped through the pipe; a batch scan ends by itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using namespace systemtest;

class QuenzoUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  QuenzoUnderRunwarden()
      : ProgramUnderRunwarden("Quenzo", WENDREL_HELPER_QUENZO, SYSTEMTEST_SHIPPED_INI) {}

  void SetUp() override {
    ProgramUnderRunwarden::SetUp();
    platform::SpawnOptions options;
    options.program = WENDREL_HELPER_KEELWATCH;
    options.argv = {WENDREL_HELPER_KEELWATCH, "/RegServer"};
    auto process = platform::Spawn(options);
    ASSERT_TRUE(process && process->Wait(30000));
    ASSERT_EQ(process->ExitCode().value_or(255), 0u);
    const fs::path scenario = machine_root() / "scenario.ini";
    std::ofstream(scenario) << "[Server]\nCabinet=1\nStorageExtensions=2\n"
                               "Info.0608=Corvel CR300\n"
                               "[Cabinet.1]\nCritical.0=0400,3,1700000000,3,255,1024\n";
    platform::registry::Key machine, setup;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
              ERROR_SUCCESS);
    ASSERT_EQ(machine.Create("SOFTWARE\\Brakton Kalwen\\Management\\Keelwatch\\Setup",
                             KEY_ALL_ACCESS, setup),
              ERROR_SUCCESS);
    setup.SetString("Scenario", scenario.string());
  }
};

TEST_F(QuenzoUnderRunwarden, DialogPausedResumedAndStopped_EndsStopped) {
  const DWORD id = StartProgram(L"");
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  ASSERT_NO_FATAL_FAILURE(PauseResumeAndStop(id));

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "Quenzo");
  EXPECT_NE(ReadText(logfiles() / "Quenzo.log").find("Dialog ended !!\n"), std::string::npos);
}

TEST_F(QuenzoUnderRunwarden, BatchScan_EndsByItselfFinishedWithItsResult) {
  const DWORD id = StartProgram(L"-SCAN");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  // A batch scan reports nothing: the run passed.
  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  ASSERT_TRUE(result);
  const std::string log = ReadText(logfiles() / "Quenzo.log");
  EXPECT_NE(log.find("[0400] Fan 3 at 0xFF, code 1024 (CRITICAL)"), std::string::npos) << log;
  EXPECT_NE(log.find("Quenzo.exe closed !!"), std::string::npos);
}

}  // namespace
