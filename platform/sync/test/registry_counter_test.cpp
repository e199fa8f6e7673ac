// Eight processes share one registry counter under one machine-wide mutex and lose no update.
#include <sys/wait.h>

#include <vector>

#include "child_process.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

// Starts eight children that each add 1 to the shared counter 100 times, waits for them and
// compares the total read from the registry.
class SyncRegistryCounter : public platform::testing::MachineRootTest {};

TEST_F(SyncRegistryCounter, EightProcessesUnderOneMutexLoseNoIncrement) {
  constexpr int kProcesses = 8;
  constexpr int kTimes = 100;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    // All children start before the first wait, so that their loops can overlap; waiting in here
    // would run them one after another.
    children.push_back(
        sync_test::SpawnHelper({std::to_string(kTimes)}, WENDREL_HELPER_REGISTRY_COUNTER_CHILD));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t pid : children) {
    int status = sync_test::WaitChild(pid, 120000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  DWORD total = 0;
  DWORD size = sizeof(total);
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Wendrel\\Param", "Counter",
                         RRF_RT_REG_DWORD, nullptr, &total, &size),
            ERROR_SUCCESS);
  // 8 * 100 = 800, counted from a value that is absent or 0.
  EXPECT_EQ(total, static_cast<DWORD>(kProcesses * kTimes));
}

}  // namespace
