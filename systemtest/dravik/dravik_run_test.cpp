// The memory test run by the test handler service as an installation runs it: the service module
// in-process, the real Dravik program in a Tests folder beside the service's folder, a real wmid
// with the schema of root\QEVV1. One run is paused, resumed and stopped through the pipe; another
// ends by itself at its test time.
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "runwarden/CRunwardenServer.h"
#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using namespace systemtest;

class DravikUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  DravikUnderRunwarden()
      : ProgramUnderRunwarden("Dravik", WENDREL_HELPER_DRAVIK, SYSTEMTEST_DRAVIK_INI) {}

  // A small share of the memory, house numbers only, on one processor: one worker, so one
  // CKwo_SingleTest with the client id itself.
  static std::wstring CommandLine(int duration) {
    wchar_t text[128];
    std::swprintf(text, std::size(text), L"-maxmem=1 -subtests=0x01 -affinity=0x%08x -duration=%d",
                  static_cast<unsigned>(LowestProcessor()), duration);
    return text;
  }

  // Starts Dravik now (mode 0) and finds its process; the client id.
  DWORD StartDravik(int duration) { return StartProgram(CommandLine(duration)); }
};

TEST_F(DravikUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  const DWORD id = StartDravik(60);
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  {
    ComPtr<IKWO_TestManager> test;
    ASSERT_TRUE(module_->GetTestInfo(0, &test));
    ComBstr name;
    DWORD client_id = 0;
    test->get_bsTestName(&name);
    test->get_dwClientId(&client_id);
    EXPECT_EQ(std::wstring(BstrView(name)), L"Dravik");
    EXPECT_EQ(client_id, id);
  }
  EXPECT_EQ(StoredClientState(id), std::optional<DWORD>(CLIENT_RUNNING));
  ASSERT_NO_FATAL_FAILURE(PauseResumeAndStop(id));

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "MemTest");
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));
  // A stop from the handler leaves the end reason of the End button.
  EXPECT_EQ(LastLine(ReadText(logfiles() / "MemTest.log")),
            "MemTest ended, because CloseButton was clicked !!\n");
  // Further commands find no client; the service has nothing left to send them to.
  EXPECT_FALSE(module_->PauseTest(id));
  EXPECT_FALSE(module_->StopTest(id));
}

TEST_F(DravikUnderRunwarden, LeftAlone_EndsAtItsTestTimeFinishedWithoutFindings) {
  const DWORD id = StartDravik(5);
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  // The program ends by itself; its last answer to the poll is "ended".
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));

  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  ASSERT_TRUE(result);
  EXPECT_NE(Text(result->instance->Find("CommandLine")).find("-id=0x"), std::string::npos);
  EXPECT_EQ(LastLine(ReadText(logfiles() / "MemTest.log")),
            "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  EXPECT_TRUE(fs::exists(logfiles() / "DravikOk.log"));
}

}  // namespace
