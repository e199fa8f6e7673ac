// Allocation under a small RLIMIT_MEMLOCK: a child process without CAP_IPC_LOCK gets fewer pages
// than it asked for, or none when it may lock nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/memory.h"
#include "platform/process.h"
#include "platform/testing.h"

namespace {

using platform::memory::PageSize;

class LockLimitTest : public platform::testing::MachineRootTest {
 protected:
  // Runs the child and returns what it wrote; empty when it did not finish well.
  std::string RunChild(unsigned long long limit, unsigned long long pages) {
    std::string out = (machine_root() / "result.txt").string();
    std::string command = std::string("\"") + WENDREL_HELPER_MEMORY_LOCK_CHILD + "\" " +
                          std::to_string(limit) + " " + std::to_string(pages) + " \"" + out + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
      return "";
    DWORD waited = WaitForSingleObject(info.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (waited != WAIT_OBJECT_0 || code != 0)
      return "";
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(LockLimitTest, TheLockLimitBoundsTheAllocation) {
  const unsigned long long page = PageSize();
  struct Case {
    const char* name;
    unsigned long long limit;
    unsigned long long asked;
    std::string expected;
  } const cases[] = {
      {"limit below the request", 64 * page, 256,
       "ok=1 pages=64 error=0 privilege=" + std::to_string(64 * page >= 4194304)},
      {"limit above the request", 2048 * page, 256,
       "ok=1 pages=256 error=0 privilege=" + std::to_string(2048 * page >= 4194304)},
      {"nothing may be locked", 0, 16,
       "ok=0 pages=0 error=" + std::to_string(ERROR_PRIVILEGE_NOT_HELD) + " privilege=0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RunChild(c.limit, c.asked), c.expected) << c.name;
}

}  // namespace
