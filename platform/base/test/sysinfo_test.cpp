/*
 * Compares the Windows-style system calls with what the kernel, the C library and std::filesystem
 * report on the same machine. Folder and meminfo checks work below machine_root(), so their
 * results don't depend on the host's own files. TMPDIR and the current directory belong to the
 * whole process: ScopedEnv puts the first back, while the directory test restores the second
 * itself. The buffer checks share one rule: success returns the length without the NUL, a buffer
 * too small returns the size needed with it.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/sysinfo.h"
#include "platform/testing.h"
#include "scoped_env.h"

namespace {

using platform::testing::ScopedEnv;

class SystemInfo : public platform::testing::MachineRootTest {};

TEST_F(SystemInfo, IdsAreTheKernelsProcessAndThreadIds) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD main_thread = GetCurrentThreadId();
  EXPECT_EQ(main_thread, static_cast<DWORD>(syscall(SYS_gettid)));
  // Linux gives no thread the id 0, so a value other than 0 shows that the thread wrote it; join()
  // orders that write before the reads below.
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, main_thread);
}

TEST_F(SystemInfo, FoldersFollowTheMachineRootAndTmpdir) {
  std::string windows = (machine_root() / "Windows").string();
  char buffer[512];
  EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), windows.size());
  EXPECT_EQ(buffer, windows);
  EXPECT_TRUE(std::filesystem::is_directory(windows));
  // The system directory is the Windows folder itself, with no subfolder of its own.
  EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), windows.size());
  EXPECT_EQ(buffer, windows);

  ScopedEnv tmpdir("TMPDIR", nullptr);
  // The result ends in exactly one slash: "/var/x" gains one and "/var/x/" keeps its own. An empty
  // TMPDIR counts as unset.
  const struct {
    const char* tmpdir;
    const char* path;
  } cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/x", "/var/x/"}, {"/var/x/", "/var/x/"}};
  for (const auto& c : cases) {
    tmpdir.Set(c.tmpdir);
    EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), std::strlen(c.path));
    EXPECT_STREQ(buffer, c.path);
  }
}

TEST_F(SystemInfo, TooSmallBuffersGetTheSizeNeeded) {
  ScopedEnv tmpdir("TMPDIR", "/var/tmp12");  // "/var/tmp12/": 11 characters
  // Size 11 would hold the characters but not the NUL, so the call returns 12 and leaves the
  // buffer alone; size 12 fits and returns 11.
  const struct {
    DWORD size;
    DWORD result;
    const char* stored;
  } cases[] = {{0, 12, "untouched"}, {11, 12, "untouched"}, {12, 11, "/var/tmp12/"}};
  for (const auto& c : cases) {
    char buffer[16] = "untouched";
    EXPECT_EQ(GetTempPathA(c.size, buffer), c.result) << c.size;
    EXPECT_STREQ(buffer, c.stored);
  }

  std::string name = platform::ComputerName();
  char small[2];
  DWORD size = sizeof small;
  // A name of one character fits into two bytes with its NUL, so the failure can be provoked only
  // with a longer one.
  if (name.size() >= sizeof small) {
    EXPECT_FALSE(GetComputerNameA(small, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, name.size() + 1);
  }
  char big[256];
  // The failed call left the needed size in this variable, so the capacity has to be set again.
  size = sizeof big;
  ASSERT_TRUE(GetComputerNameA(big, &size));
  EXPECT_EQ(size, name.size());
  EXPECT_EQ(big, name);
  EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST_F(SystemInfo, CurrentDirectoryChangesAndReportsFailures) {
  std::filesystem::path before = std::filesystem::current_path();
  // The kernel reports the current directory with symbolic links resolved, so the expected path
  // must be canonical too.
  std::string root = std::filesystem::canonical(machine_root()).string();
  ASSERT_TRUE(SetCurrentDirectoryA(root.c_str()));
  char buffer[512];
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), root.size());
  EXPECT_EQ(buffer, root);
  EXPECT_EQ(GetCurrentDirectoryA(3, buffer), root.size() + 1);
  std::filesystem::current_path(before);

  std::string missing = root + "/missing";
  EXPECT_FALSE(SetCurrentDirectoryA(missing.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SystemInfo, ProcessorsAndMemoryAreReported) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  // The mask has one bit per processor and room for 64: a machine with 96 processors fills it with
  // 64 bits.
  EXPECT_EQ(std::bitset<64>(info.dwActiveProcessorMask).count(),
            std::min<DWORD>(info.dwNumberOfProcessors, 64));
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));

  MEMORYSTATUSEX status{};
  // The zeroed dwLength is refused; a caller must store the structure's size before the call.
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
}

TEST_F(SystemInfo, MeminfoIsReadWithTheOldKernelFallback) {
  // MemAvailable wins when present (600). Without it the sum MemFree + Buffers + Cached stands in,
  // 100 + 10 + 200 = 310, and absent swap lines count as 0. A text without MemTotal gives no
  // figures at all.
  const struct {
    const char* text;
    bool readable;
    ULONGLONG total_kb, available_kb, swap_total_kb, swap_free_kb;
  } cases[] = {
      {"MemTotal:  1000 kB\nMemFree:  100 kB\nMemAvailable:  600 kB\nBuffers:  10 kB\n"
       "Cached:  200 kB\nSwapTotal:  50 kB\nSwapFree:  40 kB\n",
       true, 1000, 600, 50, 40},
      {"MemTotal:  1000 kB\nMemFree:  100 kB\nBuffers:  10 kB\nCached:  200 kB\n", true, 1000, 310,
       0, 0},
      {"MemFree:  100 kB\n", false, 0, 0, 0, 0},
  };
  std::filesystem::path file = machine_root() / "meminfo";
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    std::optional<platform::MemoryFigures> figures = platform::ReadMemoryFigures(file);
    ASSERT_EQ(figures.has_value(), c.readable) << c.text;
    if (!figures)
      continue;
    EXPECT_EQ(figures->total, c.total_kb * 1024);
    EXPECT_EQ(figures->available, c.available_kb * 1024);
    EXPECT_EQ(figures->swap_total, c.swap_total_kb * 1024);
    EXPECT_EQ(figures->swap_free, c.swap_free_kb * 1024);
  }
  EXPECT_FALSE(platform::ReadMemoryFigures(machine_root() / "absent"));
}

}  // namespace
