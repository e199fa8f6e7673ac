// Mutexes across processes and threads: exclusion, abandonment, time-outs, recursion, ownership.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

using SyncMutex = platform::testing::MachineRootTest;

// Runs `body` on another thread and waits for it to end.
template <class Body>
void OnOtherThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// Each of the eight helpers is given the count 200, so 8 * 200 = 1600 is reached only if no update
// is lost between processes.
TEST_F(SyncMutex, EightProcessesCountingUnderOneMutexReach1600) {
  std::string counter = (machine_root() / "counter").string();
  // The temporary stream is closed at the end of this statement, so the 0 is in the file before
  // the first helper starts.
  std::ofstream(counter) << 0;
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(
        sync_test::SpawnHelper({"count", "Global\\SyncTest_Counter", counter, "200"}));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t child : children) {
    int status = sync_test::WaitChild(child, 120000);
    // This also catches a time-out: WaitChild then returns -1, which does not read as a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  long total = 0;
  std::ifstream(counter) >> total;
  EXPECT_EQ(total, 1600);
}

TEST_F(SyncMutex, HolderProcessKilledGivesWaiterAbandonedOwnership) {
  // Created before the helper starts and manual-reset, so the signal stays up however late this
  // process begins to wait.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "SyncTest_HolderReady");
  ASSERT_NE(ready, nullptr);
  pid_t holder = sync_test::SpawnHelper({"hold", "SyncTest_Held", "SyncTest_HolderReady"});
  ASSERT_GT(holder, 0);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);

  HANDLE mutex = CreateMutexA(nullptr, FALSE, "SyncTest_Held");
  ASSERT_NE(mutex, nullptr);
  // Shows that this handle leads to the helper's mutex and not to a new one, without which the
  // time-out below would prove nothing.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);

  // A waiter already blocked when the owner dies is the one that gets it.
  std::atomic<DWORD> waited{WAIT_FAILED};
  std::atomic<BOOL> released{FALSE};
  std::thread waiter([&] {
    waited = WaitForSingleObject(mutex, 30000);
    // Ownership belongs to the thread that waited, so the release has to happen on this thread
    // too. The results are kept and checked after the join.
    released = ReleaseMutex(mutex);
  });
  // Gives the waiter time to block before its owner is killed.
  Sleep(50);
  kill(holder, SIGKILL);
  waiter.join();
  // Only collects the helper; its status is not checked, because it was ended by a signal.
  sync_test::WaitChild(holder, 10000);
  EXPECT_EQ(waited.load(), WAIT_ABANDONED);
  EXPECT_TRUE(released.load());

  // Abandonment is reported once; afterwards the mutex works as before.
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(ready);
}

// Here the process lives on and just the owning thread ends. Named and unnamed mutexes must both
// notice this.
TEST_F(SyncMutex, OwnerThreadExitingGivesAbandoned) {
  for (std::optional<std::string> name :
       {std::optional<std::string>("SyncTest_ThreadExit"), std::optional<std::string>()}) {
    SCOPED_TRACE(name.value_or("unnamed"));
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name ? name->c_str() : nullptr);
    ASSERT_NE(mutex, nullptr);
    // The thread takes the mutex and ends without releasing it.
    OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0); });
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The second wait is an ordinary success, since the abandonment was reported to the first.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
  }
}

// The mutex is owned by the main thread from the start, so the wait runs on another thread; the
// owner itself would be let in again.
TEST_F(SyncMutex, WaitOnHeldMutexTimesOutInTime) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, "SyncTest_Timeout");
  ASSERT_NE(mutex, nullptr);
  OnOtherThread([&] {
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(mutex, 100), WAIT_TIMEOUT);
    ULONGLONG elapsed = GetTickCount64() - start;
    // The lower bound leaves 5 ms for the coarseness of the tick count, and the upper one is wide
    // enough for a busy machine.
    EXPECT_GE(elapsed, 95u);
    EXPECT_LT(elapsed, 5000u);
  });
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

// Two waits by the owner need two releases. The other thread's attempts show that the mutex stays
// held after the first release and is free only after the second.
TEST_F(SyncMutex, OwnerMayWaitAgainAndOwesOneReleasePerWait) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "SyncTest_Recursive");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

  OnOtherThread([&] {
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  });
  EXPECT_TRUE(ReleaseMutex(mutex));
  OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); });
  EXPECT_TRUE(ReleaseMutex(mutex));
  // A third release finds no ownership left and fails just as it does for a stranger.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  CloseHandle(mutex);
}

// The second create asks for ownership as well, but it only opens the existing mutex. It runs on
// another thread because a wait by the owning thread would succeed and hide the difference.
TEST_F(SyncMutex, InitialOwnershipOnlyForTheCreator) {
  HANDLE first = CreateMutexA(nullptr, TRUE, "SyncTest_Initial");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  OnOtherThread([&] {
    HANDLE second = CreateMutexA(nullptr, TRUE, "SyncTest_Initial");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(second));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(second);
  });
  EXPECT_TRUE(ReleaseMutex(first));
  CloseHandle(first);
}

TEST_F(SyncMutex, ClosingTheOnlyHandleWhileOwningIsSafe) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "SyncTest_CloseOwned");
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(mutex));
  // The object lives on while it is owned: the same thread still owns it through a new handle.
  HANDLE again = CreateMutexA(nullptr, FALSE, "SyncTest_CloseOwned");
  ASSERT_NE(again, nullptr);
  // Works without a new wait, which shows that ownership belongs to the thread and not to the
  // closed handle.
  EXPECT_TRUE(ReleaseMutex(again));
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(again));
  });
  CloseHandle(again);
}

TEST_F(SyncMutex, WaitForMultipleObjectsOverMutexAndEvent) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "SyncTest_Multi");
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);
  // The order fixes the results below: index 0 is the mutex, index 1 the event.
  HANDLE both[] = {mutex, event};

  std::atomic<bool> held{false};
  std::atomic<bool> let_go{false};
  std::thread owner([&] {
    WaitForSingleObject(mutex, INFINITE);
    held = true;
    while (!let_go)
      Sleep(1);
    ReleaseMutex(mutex);
  });
  // Without this pause the main thread could take the mutex first.
  while (!held)
    Sleep(1);

  // Any: the mutex is taken elsewhere, so only the event can end the wait.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT);
  SetEvent(event);
  // This wait uses up the auto-reset event, so it is set again for the next part.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1);

  // All: the signalled auto-reset event is not used up while the mutex is unavailable.
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 50), WAIT_TIMEOUT);
  let_go = true;
  // The owner has released the mutex before it ends, so the next wait reports plain success and
  // not abandonment.
  owner.join();
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
  // The wait for both took both: the event is reset again, and the mutex now belongs to this
  // thread.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); });
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(event);
}

}  // namespace
