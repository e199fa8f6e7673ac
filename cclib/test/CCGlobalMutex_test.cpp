// CCGlobalMutex: names by Windows version, waits against a holder in another process with and
// without the machine-wide time-out of "GlobalMutex.ini", abandoned mutexes, and a lock that
// is never pretended.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cclib/CCGlobalMutex.h"
#include "cclib_test_support.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

using cclib_test::ChildProcess;
using Clock = std::chrono::steady_clock;

// Locks are tried from three sides: objects on the test's own thread, a second thread through
// LockableElsewhere, and a helper process through StartHolder that reports its steps line by line.
// A Windows mutex belongs to a thread, which can take it again, so only the other two sides can
// show that it is held. SetTimeout has to come before a Lock that is expected to fail, because
// without the ini file that Lock would wait without end.
class CCGlobalMutexTest : public platform::testing::MachineRootTest {
 protected:
  static void SetTimeout(int milliseconds) {
    cclib_test::WriteTextFile(
        platform::MachineWindowsDir() / "GlobalMutex.ini",
        "[GlobalMutex]\r\nMilliSeconds=" + std::to_string(milliseconds) + "\r\n");
  }

  // Whether another thread gets the mutex within the time-out of the ini file.
  static bool LockableElsewhere(const char* name) {
    // std::launch::async guarantees a thread other than the caller's. Unlock follows even a failed
    // Lock, since it does nothing on an object that holds no lock.
    return std::async(std::launch::async,
                      [name] {
                        CCGlobalMutex other(name);
                        bool locked = other.Lock();
                        other.Unlock();
                        return locked;
                      })
        .get();
  }

  // Returns once the helper has reported "locked", so the caller can count on a holder in another
  // process. The mode decides what happens when its input is closed: "release" unlocks and reports
  // "unlocked", "abandon" ends with the mutex still held.
  static std::unique_ptr<ChildProcess> StartHolder(const char* name, const char* mode) {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{WENDREL_HELPER_CCLIB_MUTEX_HOLDER, name, mode});
    EXPECT_TRUE(child->Started());
    std::string line;
    EXPECT_TRUE(child->ReadLine(line, 10000));
    EXPECT_EQ(line, "locked");
    return child;
  }
};

TEST_F(CCGlobalMutexTest, Name_DependsOnWindowsVersion) {
  struct Case {
    const char* version;
    const char* name;
  };
  // From 5.0 on the prefix "Global\" puts the name into the namespace shared by all sessions. 4.0
  // gets the plain name and 3.51 an empty one, yet a mutex is made and can be locked in each case.
  const Case cases[] = {
      {"6.0", "Global\\TestManager_Pause"},
      {"5.1", "Global\\TestManager_Pause"},
      {"5.0", "Global\\TestManager_Pause"},
      {"4.0", "TestManager_Pause"},
      {"3.51", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    cclib_test::SetWindowsVersion(c.version);
    CCGlobalMutex mutex("TestManager_Pause");
    EXPECT_EQ(mutex.GetName(), c.name);
    EXPECT_TRUE(mutex.HasMutex());
    EXPECT_TRUE(mutex.Lock());
    mutex.Unlock();
    EXPECT_FALSE(mutex.IsLocked());
  }
}

TEST_F(CCGlobalMutexTest, LockUnlockAndDestruction_ReleaseForOthers) {
  SetTimeout(200);
  {
    CCGlobalMutex mutex("TestInfo");
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_FALSE(LockableElsewhere("TestInfo"));
    mutex.Unlock();
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_TRUE(LockableElsewhere("TestInfo"));
    // Left locked on purpose, so that only the destructor can free it at the end of the block.
    EXPECT_TRUE(mutex.Lock());
  }
  // The destructor released the hold it still had.
  EXPECT_TRUE(LockableElsewhere("TestInfo"));
}

TEST_F(CCGlobalMutexTest, SecondLockOfOneObject_OneUnlockReleases) {
  SetTimeout(200);
  CCGlobalMutex mutex("TestSuite");
  EXPECT_TRUE(mutex.Lock());
  // A second Lock on the same object succeeds but adds no hold to pay back, unlike DllInitialize
  // of CCAssembly, which owes one release per call.
  EXPECT_TRUE(mutex.Lock());
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(LockableElsewhere("TestSuite"));
}

TEST_F(CCGlobalMutexTest, UnlockWithoutLock_LeavesAnotherHoldOfTheThread) {
  SetTimeout(200);
  CCGlobalMutex holder("TestManager");
  ASSERT_TRUE(holder.Lock());
  CCGlobalMutex idle("TestManager");
  // The system would accept a release here, because this thread owns the mutex through holder. The
  // object therefore has to go by its own state and leave the mutex alone.
  idle.Unlock();
  EXPECT_FALSE(LockableElsewhere("TestManager"));
  holder.Unlock();
}

TEST_F(CCGlobalMutexTest, HeldByAnotherProcess_TimeoutFromIniFails) {
  auto holder = StartHolder("TestSuiteConfig_Start", "release");
  SetTimeout(300);
  CCGlobalMutex mutex("TestSuiteConfig_Start");
  EXPECT_EQ(CCGlobalMutex::ConfiguredTimeout(), 300u);
  auto started = Clock::now();
  EXPECT_FALSE(mutex.Lock());
  auto waited = Clock::now() - started;
  EXPECT_FALSE(mutex.IsLocked());
  // The lower bound lies 50 ms under the configured 300 to allow for timer rounding; the upper one
  // is wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(20));
  // Nothing held, nothing released: the holder keeps its lock.
  mutex.Unlock();
  EXPECT_FALSE(LockableElsewhere("TestSuiteConfig_Start"));

  holder->CloseInput();
  std::string line;
  ASSERT_TRUE(holder->ReadLine(line, 10000));
  EXPECT_EQ(line, "unlocked");
  EXPECT_EQ(holder->Wait(10000), 0);
  EXPECT_TRUE(mutex.Lock());
  mutex.Unlock();
}

TEST_F(CCGlobalMutexTest, HeldByAnotherProcess_WithoutIniWaitsForRelease) {
  EXPECT_EQ(CCGlobalMutex::ConfiguredTimeout(), INFINITE);
  auto holder = StartHolder("TestInfo", "release");
  auto locked = std::async(std::launch::async, [] {
    CCGlobalMutex mutex("TestInfo");
    bool result = mutex.Lock();
    mutex.Unlock();
    return result;
  });
  // A time-out is the wanted result: Lock is still waiting after 300 ms. This has to be checked
  // before CloseInput, which makes the helper release the mutex.
  EXPECT_EQ(locked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  holder->CloseInput();
  ASSERT_EQ(locked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(locked.get());
}

TEST_F(CCGlobalMutexTest, AbandonedByEndedProcess_CountsAsLockedAndIsReleased) {
  auto holder = StartHolder("TestManager_Stop", "abandon");
  holder->CloseInput();
  // The helper must have ended before Lock is tried, so that the mutex is abandoned and not merely
  // held.
  EXPECT_EQ(holder->Wait(10000), 0);
  SetTimeout(5000);
  CCGlobalMutex mutex("TestManager_Stop");
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.IsLocked());
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
  SetTimeout(200);
  // After the takeover one Unlock is enough, and the mutex can be locked by others like any other.
  EXPECT_TRUE(LockableElsewhere("TestManager_Stop"));
}

TEST_F(CCGlobalMutexTest, NoMutex_LockFails) {
  // The name belongs to an object of another kind, so no mutex can be made by it.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\TestInfo_Refresh");
  ASSERT_NE(event, nullptr);
  // Events and mutexes share one set of names in Windows, so creating a mutex under an event's
  // name fails. The event was given the "Global\" prefix because CCGlobalMutex adds it to
  // TestInfo_Refresh.
  CCGlobalMutex mutex("TestInfo_Refresh");
  EXPECT_FALSE(mutex.HasMutex());
  EXPECT_FALSE(mutex.Lock());
  EXPECT_FALSE(mutex.IsLocked());
  // Both calls have to return quietly when there is no mutex behind the object.
  mutex.Unlock();
  mutex.DeleteMutex();
  CloseHandle(event);
}

}  // namespace
