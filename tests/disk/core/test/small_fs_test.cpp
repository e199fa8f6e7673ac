// Both subtests on small file systems the test makes: a tmpfs and an ext4 image on a loop
// device, each mounted in a mount namespace of a child process of its own, so that the mount
// (and with it the loop device) goes with the child on every path. Needs root; skipped with
// the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/testing.h"
#include "platvo/CHDTestThread.h"
#include "scratch_mounts.h"
#include "test_access.h"
#include "toolclient/ToolProgram.h"

namespace platvo {
namespace {
namespace fs = std::filesystem;
using testing::RunQuietly;

class Quiet : public IWorkerEvents, public IRunCommands {
 public:
  void Post(UINT, DWORD, LONG_PTR) override {}
  bool IsPaused() override { return false; }
  bool IsStopped() override { return false; }
  void WaitWhilePaused() override {}
};

// Where the child tells its outcome: a line of text.
enum ChildExit { kDone = 0, kNoNamespace = 10, kNoMount = 11 };

class SmallFileSystem : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(machine_root() / "Tests");
    fs::create_directories(machine_root() / "Logfiles");
    toolclient::ToolProgram::Instance().SetProgramFolder(machine_root() / "Tests");
    mount_point_ = machine_root() / "mnt";
    fs::create_directories(mount_point_);
  }
  void TearDown() override { toolclient::ToolProgram::Instance().Reset(); }

  // In the child: mounts, runs the worker on the mount with the real file access, writes
  // "<result> <findings> <files left>" into `out`.
  [[noreturn]] void Child(const std::vector<std::string>& mount, int out) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoNamespace);
    if (!RunQuietly(mount))
      ::_exit(kNoMount);
    testing::RecordLog log;
    Quiet quiet;
    PosixFileAccess files;
    DWORD result = 0;
    std::size_t left = 0;
    {
      CHDTestThread worker(
          0, 0x600, [&](DWORD) { return std::make_unique<testing::FakeRecord>(log); }, quiet, quiet,
          files);
      DriveInfo drive;
      drive.path = mount_point_.string();
      drive.letter = 'E';
      worker.SetDriveInfo(drive);
      worker.SetSubtests(true, true);
      TestParameters params;
      params.blocks_per_file = 64;  // 2 MB files of the default blocks
      params.reserve_bytes = 4 << 20;
      params.reserve_percent = 0;
      worker.SetTestParameters(params);
      result = worker.Run();
    }
    left = testing::FilesBelow(mount_point_);
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    std::string line = std::to_string(result) + " " + std::to_string(log.findings.size()) + " " +
                       std::to_string(left);
    ssize_t written = ::write(out, line.data(), line.size());
    ::_exit(written > 0 ? kDone : kNoMount);
  }

  // The child's line; empty with `*skip` set when the machine does not allow the mount.
  std::string RunOn(const std::vector<std::string>& mount, std::string* skip) {
    int ends[2];
    if (::pipe(ends) != 0)
      return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      Child(mount, ends[1]);
    }
    ::close(ends[1]);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string line(64, '\0');
    ssize_t n = ::read(ends[0], line.data(), line.size());
    ::close(ends[0]);
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kNoNamespace)
      *skip = "no mount namespace of its own (needs root)";
    else if (code == kNoMount)
      *skip = "the file system could not be mounted here";
    return line;
  }

  fs::path mount_point_;
};

TEST_F(SmallFileSystem, BothSubtestsPassAndLeaveNoFile) {
  const fs::path image = machine_root() / "ext4.img";
  struct Case {
    const char* name;
    std::vector<std::string> prepare;
    std::vector<std::string> mount;
  } cases[] = {
      {"tmpfs", {}, {"mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", mount_point_.string()}},
      {"ext4 image on a loop device",
       {"mkfs.ext4", "-q", "-F", "-E", "nodiscard", image.string(), "32M"},
       {"mount", "-o", "loop", image.string(), mount_point_.string()}},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare.empty() && !RunQuietly(c.prepare)) {
      skipped += std::string(c.name) + ": cannot be made here; ";
      continue;
    }
    std::string skip;
    std::string line = RunOn(c.mount, &skip);
    fs::remove(image);
    if (!skip.empty()) {
      skipped += std::string(c.name) + ": " + skip + "; ";
      continue;
    }
    // A pass, no finding, and the files gone with the temp folder.
    EXPECT_EQ(line, std::to_string(DISK_OK) + " 0 0");
  }
  EXPECT_FALSE(fs::exists(image));
  if (!skipped.empty())
    GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace platvo
