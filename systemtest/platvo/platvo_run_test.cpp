// The hard disk test run by the test handler service as an installation runs it. Its drive is a
// folder of the test's own, found through fake mountinfo and sysfs trees; the settings keep all
// but a little of that file system's free space in reserve, so that a run writes at most a few
// megabytes. One run is paused, resumed and stopped through the pipe; another ends by itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/volumes.h"
#include "runwarden/CRunwardenServer.h"
#include "systemtest/ProgramUnderRunwarden.h"
#include "test_access.h"

namespace {

namespace fs = std::filesystem;
using namespace systemtest;
using platvo::testing::FilesBelow;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class PlatvoUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  PlatvoUnderRunwarden()
      : ProgramUnderRunwarden("Platvo", WENDREL_HELPER_PLATVO, SYSTEMTEST_SHIPPED_INI) {}

  void SetUp() override {
    ProgramUnderRunwarden::SetUp();
    // The drive: a folder of the test's own as the one local file system.
    fs::create_directories(drive());
    fs::path sys = machine_root() / "fake/sys";
    WriteText(sys / "devices/pci0/block/sdz/removable", "0\n");
    WriteText(sys / "devices/pci0/block/sdz/device/model", "Norvane Disk\n");
    WriteText(sys / "devices/pci0/block/sdz/sdz1/dev", "8:241\n");
    WriteText(sys / "devices/pci0/block/sdz/sdz1/partition", "1\n");
    fs::create_directories(sys / "dev/block");
    fs::create_directory_symlink(sys / "devices/pci0/block/sdz/sdz1", sys / "dev/block/8:241");
    WriteText(machine_root() / "fake/proc/self/mountinfo",
              "28 1 8:241 / " + drive().string() + " rw - ext4 /dev/sdz1 rw\n");
    // Program and wmid inherit these.
    ::setenv("WENDREL_PROCFS_ROOT", (machine_root() / "fake/proc").c_str(), 1);
    ::setenv("WENDREL_SYSFS_ROOT", sys.c_str(), 1);

    // Small files; everything but about 256 MiB of the real free space stays reserved.
    std::optional<platform::volumes::Space> space = platform::volumes::QuerySpace(drive());
    ASSERT_TRUE(space);
    const std::uint64_t free_mb = space->free_for_caller >> 20;
    if (free_mb < 2048)
      GTEST_SKIP() << "less than 2 GiB free where the test's machine root is";
    WriteText(install() / "Tests" / "Crondel.ini",
              "[HdTest]\nHdTest=1\nmultiplier=16\nblocksize=32768\nreservepercent=0\nreserveMB=" +
                  std::to_string(free_mb - 256) + "\n");
  }

  void TearDown() override {
    ::unsetenv("WENDREL_PROCFS_ROOT");
    ::unsetenv("WENDREL_SYSFS_ROOT");
    ProgramUnderRunwarden::TearDown();
  }

  fs::path drive() const { return machine_root() / "drive"; }

  // Starts Platvo now on the test's drive; the client id.
  DWORD StartPlatvo(const std::string& options) {
    return StartProgram(platform::Utf8ToWide("-DRIVES=" + drive().string() + " " + options));
  }
};

TEST_F(PlatvoUnderRunwarden, PausedResumedAndStopped_EndsStoppedWithoutFiles) {
  const DWORD id = StartPlatvo("-BT -RW -DURATION=120");
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  ASSERT_NO_FATAL_FAILURE(PauseResumeAndStop(id));

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "HdTest");
  EXPECT_EQ(FilesBelow(drive()), 0u);
}

TEST_F(PlatvoUnderRunwarden, LeftAlone_EndsFinishedWithoutFindings) {
  const DWORD id = StartPlatvo("-SUBTESTS=0X00000003 -LOOPS=1 -PERCENTAGE=2");
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("CurrentProgress")), 100);
  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  ASSERT_TRUE(result);
  EXPECT_NE(ReadText(logfiles() / "ComLineLog.log").find("\tButterfly test: 1\n"),
            std::string::npos);
  EXPECT_EQ(FilesBelow(drive()), 0u);
}

}  // namespace
