// The hard disk test run by the test handler service as an installation runs it. Its drive is a
// folder of the test's own, found through fake mountinfo and sysfs trees; the settings keep all
// but a little of that file system's free space in reserve, so that a run writes at most a few
// megabytes. One run is paused, resumed and stopped through the pipe; another ends by itself.
// Two drives of the test's own file systems are tested at once, run after run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/volumes.h"
#include "runwarden/CRunwardenServer.h"
#include "scratch_mounts.h"
#include "systemtest/ProgramUnderRunwarden.h"
#include "test_access.h"

namespace {

namespace fs = std::filesystem;
using namespace systemtest;
using platvo::testing::FilesBelow;

// What the tests mount stays in this process's own mount namespace (its children, the program
// and wmid, share it) and goes with it however the test ends. Made before any thread starts.
const bool g_ownMounts = platvo::testing::OwnMountNamespace();

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class PlatvoUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  PlatvoUnderRunwarden()
      : ProgramUnderRunwarden("Platvo", WENDREL_HELPER_PLATVO, SYSTEMTEST_SHIPPED_INI) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramUnderRunwarden::SetUp());
    // The drive: a folder of the test's own as the one local file system.
    fs::create_directories(drive());
    FakeDrives({drive()});

    // Small files; everything but about 256 MiB of the real free space stays reserved.
    std::optional<platform::volumes::Space> space = platform::volumes::QuerySpace(drive());
    ASSERT_TRUE(space);
    const std::uint64_t free_mb = space->free_for_caller >> 20;
    if (free_mb < 2048)
      GTEST_SKIP() << "less than 2 GiB free where the test's machine root is";
    Settings(free_mb - 256);
  }

  // The drives, found through fake mountinfo and sysfs trees as the local file systems of
  // disks of their own (program and wmid inherit the variables).
  void FakeDrives(const std::vector<fs::path>& mounts) {
    fs::path sys = machine_root() / "fake/sys";
    std::string mountinfo;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      const std::string disk = std::string("sd") + static_cast<char>('z' - i);
      const std::string number = "8:" + std::to_string(241 - 16 * i);
      const fs::path device = sys / "devices/pci0/block" / disk;
      WriteText(device / "removable", "0\n");
      WriteText(device / "device/model", "Norvane Disk\n");
      WriteText(device / (disk + "1") / "dev", number + "\n");
      WriteText(device / (disk + "1") / "partition", "1\n");
      fs::create_directories(sys / "dev/block");
      fs::create_directory_symlink(device / (disk + "1"), sys / "dev/block" / number);
      mountinfo += std::to_string(28 + i) + " 1 " + number + " / " + mounts[i].string() +
                   " rw - ext4 /dev/" + disk + "1 rw\n";
    }
    WriteText(machine_root() / "fake/proc/self/mountinfo", mountinfo);
    ::setenv("WENDREL_PROCFS_ROOT", (machine_root() / "fake/proc").c_str(), 1);
    ::setenv("WENDREL_SYSFS_ROOT", sys.c_str(), 1);
  }

  // Files of 512 KiB; `reserve_mb` of each drive stay free.
  void Settings(std::uint64_t reserve_mb) {
    WriteText(install() / "Tests" / "Crondel.ini",
              "[HdTest]\nHdTest=1\nmultiplier=16\nblocksize=32768\nreservepercent=0\nreserveMB=" +
                  std::to_string(reserve_mb) + "\n");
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

// Two drives of the test's own: ext4 images on loop devices, the images in a tmpfs, each tested
// by its own worker at the same time. Skipped where nothing can be mounted.
class PlatvoOnTwoDrives : public PlatvoUnderRunwarden {
 protected:
  void SetUp() override {
    if (!g_ownMounts)
      GTEST_SKIP() << "no mount namespace of the test's own (needs root)";
    ASSERT_NO_FATAL_FAILURE(ProgramUnderRunwarden::SetUp());
    std::string why;
    images_ = platvo::testing::ScratchMount::Tmpfs(machine_root() / "images", 160, &why);
    for (const char* name : {"first", "second"}) {
      if (!images_)
        break;
      auto drive = platvo::testing::ScratchMount::Ext4Image(
          images_->Path() / (std::string(name) + ".img"), machine_root() / name, 64, &why);
      if (!drive)
        break;
      drives_.push_back(std::move(drive));
    }
    if (drives_.size() != 2)
      GTEST_SKIP() << why;
    FakeDrives({drives_[0]->Path(), drives_[1]->Path()});
    Settings(4);
  }

  void TearDown() override {
    // The programs go before the file systems they may still hold.
    PlatvoUnderRunwarden::TearDown();
    drives_.clear();
    images_.reset();
  }

  std::unique_ptr<platvo::testing::ScratchMount> images_;
  std::vector<std::unique_ptr<platvo::testing::ScratchMount>> drives_;
};

// Both drives' workers at once, three runs of ten seconds: each worker keeps its own temp folder,
// both records pass without a finding, and nothing stays on either drive.
TEST_F(PlatvoOnTwoDrives, ThreeRuns_BothDrivesPassWithoutFindings) {
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const DWORD id = StartProgram(platform::Utf8ToWide("-DRIVES=" + drives_[0]->Path().string() +
                                                       "," + drives_[1]->Path().string() +
                                                       " -BT -RW -DURATION=10"));
    ASSERT_TRUE(program_);
    ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
    ExpectProgramEnded();
    for (DWORD worker = 0; worker < 2; ++worker) {
      SCOPED_TRACE("worker " + std::to_string(worker));
      std::optional<platform::wmi::Object> result = FinishedResult(id + worker, 1);
      EXPECT_TRUE(result);
    }
    const std::string errors = ReadText(logfiles() / "Error.log");
    EXPECT_EQ(errors.find("[HdTest]"), std::string::npos) << errors;
    for (const auto& drive : drives_) {
      EXPECT_FALSE(fs::exists(drive->Path() / "temp")) << drive->Path();
      EXPECT_EQ(FilesBelow(drive->Path()), 0u) << drive->Path();
    }
  }
}

}  // namespace
