/*
 * Exercises the handle table and the waits on it with an object whose signal the tests set by
 * hand. InsertHandle turns a shared object into a handle, and the wait functions reach that object
 * through TryAcquire and UndoAcquire. The object counts its acquisitions, so a test can tell a
 * wait that took a signal from one that gave it back or never touched it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"

namespace {

// A waitable object signalled by hand; counts how often a wait took it.
class ManualObject : public platform::KernelObject {
 public:
  std::atomic<bool> signalled{false};
  std::atomic<int> taken{0};
  // The exchange tests and clears the signal in one step, so one signal satisfies one wait even
  // when several threads try at once.
  DWORD TryAcquire() override {
    if (!signalled.exchange(false)) return WAIT_TIMEOUT;
    ++taken;
    return WAIT_OBJECT_0;
  }
  // Puts the signal back and takes the count down, for a wait on all objects that got some of them
  // but not the rest.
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
  // The copy still leads to the same object after the first handle is closed.
  EXPECT_EQ(platform::LookupHandleAs<ManualObject>(copy), object);
  EXPECT_TRUE(CloseHandle(copy));
}

TEST(Handle, WaitAnyReturnsIndexOfSignalledObject) {
  auto a = std::make_shared<ManualObject>();
  auto b = std::make_shared<ManualObject>();
  HANDLE hs[] = {platform::InsertHandle(a), platform::InsertHandle(b)};
  b->signalled = true;
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  // The wait before this one consumed the signal of b, so nothing is left to take.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20), WAIT_TIMEOUT);
  for (HANDLE h : hs) CloseHandle(h);
}

TEST(Handle, WaitAllGivesBackWhenNotAllAreSignalled) {
  auto a = std::make_shared<ManualObject>();
  auto b = std::make_shared<ManualObject>();
  HANDLE hs[] = {platform::InsertHandle(a), platform::InsertHandle(b)};
  a->signalled = true;
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), WAIT_TIMEOUT);
  // Whatever the failed wait took from a must have been returned: the signal is set again and the
  // count is back at 0.
  EXPECT_TRUE(a->signalled);
  EXPECT_EQ(a->taken, 0);
  b->signalled = true;
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), WAIT_OBJECT_0);
  EXPECT_EQ(a->taken + b->taken, 2);
  for (HANDLE h : hs) CloseHandle(h);
}

// As on Windows, one wait takes at most MAXIMUM_WAIT_OBJECTS handles: more fail at once with
// ERROR_INVALID_PARAMETER (splitting them is the caller's), also when all are signalled.
TEST(Handle, WaitOnMoreThanTheLimit_FailsAtOnce) {
  std::vector<std::shared_ptr<ManualObject>> objects;
  std::vector<HANDLE> handles;
  // The bound is inclusive, which gives one handle more than the limit.
  for (DWORD i = 0; i <= MAXIMUM_WAIT_OBJECTS; ++i) {
    objects.push_back(std::make_shared<ManualObject>());
    objects.back()->signalled = true;
    handles.push_back(platform::InsertHandle(objects.back()));
  }
  for (BOOL all : {TRUE, FALSE}) {
    SetLastError(ERROR_SUCCESS);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, handles.data(), all, 5000),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Half of the 5000 ms timeout: a refusal that came only after waiting would exceed it.
    EXPECT_LT(GetTickCount64() - start, 2500u) << "no wait before the refusal";
  }
  for (const auto& object : objects)
    EXPECT_EQ(object->taken, 0);
  // Exactly the limit is accepted, and the signals are still there because the refused calls took
  // none.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), TRUE, 0), WAIT_OBJECT_0);
  for (HANDLE h : handles)
    CloseHandle(h);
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
  // The wait must not end early; the upper bound is wide to allow for a busy machine.
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 2000u);
  CloseHandle(h);
}

}  // namespace
