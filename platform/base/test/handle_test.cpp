#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/handle.h"

namespace {

// A waitable object signalled by hand; counts how often a wait took it.
class ManualObject : public platform::KernelObject {
 public:
  std::atomic<bool> signalled{false};
  std::atomic<int> taken{0};
  DWORD TryAcquire() override {
    if (!signalled.exchange(false)) return WAIT_TIMEOUT;
    ++taken;
    return WAIT_OBJECT_0;
  }
  void UndoAcquire() override {
    --taken;
    signalled = true;
  }
};

TEST(Handle, CloseTwiceFailsWithInvalidHandle) {
  HANDLE h = platform::InsertHandle(std::make_shared<ManualObject>());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handle, DuplicateKeepsObjectAlive) {
  auto object = std::make_shared<ManualObject>();
  HANDLE h = platform::InsertHandle(object);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandleInProcess(h, &copy));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(platform::LookupHandleAs<ManualObject>(copy), object);
  EXPECT_TRUE(CloseHandle(copy));
}

TEST(Handle, WaitAnyReturnsIndexOfSignalledObject) {
  auto a = std::make_shared<ManualObject>();
  auto b = std::make_shared<ManualObject>();
  HANDLE hs[] = {platform::InsertHandle(a), platform::InsertHandle(b)};
  b->signalled = true;
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20), WAIT_TIMEOUT);
  for (HANDLE h : hs) CloseHandle(h);
}

TEST(Handle, WaitAllGivesBackWhenNotAllAreSignalled) {
  auto a = std::make_shared<ManualObject>();
  auto b = std::make_shared<ManualObject>();
  HANDLE hs[] = {platform::InsertHandle(a), platform::InsertHandle(b)};
  a->signalled = true;
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(a->signalled);
  EXPECT_EQ(a->taken, 0);
  b->signalled = true;
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), WAIT_OBJECT_0);
  EXPECT_EQ(a->taken + b->taken, 2);
  for (HANDLE h : hs) CloseHandle(h);
}

TEST(Handle, WaitOnUnknownHandleFails) {
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7ffc), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handle, TimedWaitReturnsWithinBounds) {
  HANDLE h = platform::InsertHandle(std::make_shared<ManualObject>());
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 2000u);
  CloseHandle(h);
}

}  // namespace
