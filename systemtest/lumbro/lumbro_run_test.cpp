// The graphics test run by the test handler service as an installation runs it, with the
// installation's settings file and Media folder: one run is paused, resumed and stopped through
// the pipe; another renders for its default duration and ends by itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/d3d8.h"
#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using namespace systemtest;

// Adds the Media folder to the installation that the base class prepares, and runs the program
// there through the service. Both tests skip where no Direct3D object can be created. Otherwise
// they start a run, see it to its end by command or by waiting, then judge it by its WMI records,
// the first also by its log.
class LumbroUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  LumbroUnderRunwarden()
      : ProgramUnderRunwarden("Lumbro", WENDREL_HELPER_LUMBRO, SYSTEMTEST_CRONDEL_INI) {}

  // The base goes first because fs::copy creates Media itself but not a missing parent folder.
  void SetUp() override {
    ProgramUnderRunwarden::SetUp();
    fs::copy(SYSTEMTEST_MEDIA, install() / "Tests" / "Media", fs::copy_options::recursive);
  }

  // The pointer is only compared with null after Release, not used. The skip stays with the
  // callers, since GTEST_SKIP leaves just the function it stands in.
  static bool CanRender() {
    IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
    if (d3d != nullptr)
      d3d->Release();
    return d3d != nullptr;
  }
};

TEST_F(LumbroUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  const DWORD id = StartProgram(L"-DX -ALL -DEFDURATION=60");
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  PauseResumeAndStop(id);

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "Lumbro");
  // rfind with position 0 matches only at the start, so whatever follows the prefix may vary.
  EXPECT_EQ(
      Text(test->instance->Find("CurrentAction")).rfind("stopped ( LastAction: Direct3D test. ", 0),
      0u)
      << Text(test->instance->Find("CurrentAction"));
  const std::string log = ReadText(logfiles() / "Lumbro.log");
  EXPECT_NE(log.find("\tGraphics Card Properties: "), std::string::npos) << log;
}

TEST_F(LumbroUnderRunwarden, LeftAlone_RendersItsDurationAndEndsFinishedWithoutFindings) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  const DWORD id = StartProgram(L"-DX -ALL -DEFDURATION=2");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("CurrentProgress")), 100);
  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  ASSERT_TRUE(result);
  // The test passes no -id itself, so finding one shows it was added on the way to the program.
  EXPECT_NE(Text(result->instance->Find("CommandLine")).find("-id=0x"), std::string::npos);
}

}  // namespace
