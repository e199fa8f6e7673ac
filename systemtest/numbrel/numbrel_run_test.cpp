// The processor stress test run by the test handler service as an installation runs it, with the
// installation's settings file: one run is paused, resumed and stopped through the pipe; another
// ends by itself at its test time.
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using namespace systemtest;

class NumbrelUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  NumbrelUnderRunwarden()
      : ProgramUnderRunwarden("Numbrel", WENDREL_HELPER_NUMBREL, SYSTEMTEST_CRONDEL_INI) {}

  // One worker on the lowest processor: its CKwo_SingleTest has the client id itself.
  DWORD StartNumbrel(int duration) {
    wchar_t text[128];
    std::swprintf(text, std::size(text), L"-duration=%d -action=200 -pause=200 -affinity=0x%08x",
                  duration, static_cast<unsigned>(LowestProcessor()));
    return StartProgram(text);
  }
};

TEST_F(NumbrelUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  const DWORD id = StartNumbrel(60);
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  ASSERT_TRUE(PollUntil([&] { return State(id) == kRunning; }, kStateBoundMs))
      << "State " << State(id);

  ASSERT_TRUE(module_->PauseTest(id));
  ASSERT_TRUE(PollUntil([&] { return State(id) == kPaused; }, kStateBoundMs))
      << "State " << State(id);
  ASSERT_TRUE(module_->ResumeTest(id));
  ASSERT_TRUE(PollUntil([&] { return State(id) == kRunning; }, kStateBoundMs))
      << "State " << State(id);

  ASSERT_TRUE(module_->StopTest(id));
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "CpuTest");
  EXPECT_EQ(Number(test->instance->Find("MaxSubTests")), 2);
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));
  EXPECT_EQ(LastLine(ReadText(logfiles() / "RezeZiro.log")).rfind("RezeZiro ended - ", 0), 0u);
  EXPECT_FALSE(module_->PauseTest(id));
}

TEST_F(NumbrelUnderRunwarden, LeftAlone_EndsAtItsTestTimeFinishedWithoutFindings) {
  const DWORD id = StartNumbrel(3);
  ASSERT_TRUE(program_);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  ASSERT_TRUE(result);
  EXPECT_NE(Text(result->instance->Find("CommandLine")).find("-id=0x"), std::string::npos);
  const std::string result_file = ReadText(logfiles() / "NumbrelOk.log");
  EXPECT_NE(result_file.find("NrofThreads=1"), std::string::npos) << result_file;
}

}  // namespace
