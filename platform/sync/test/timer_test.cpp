// Waitable timers and multimedia timers.
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

using SyncWaitableTimer = platform::testing::MachineRootTest;
using SyncMmTimer = platform::testing::MachineRootTest;

LARGE_INTEGER RelativeDue(LONGLONG milliseconds) {
  LARGE_INTEGER due{};
  // A negative due time is relative to now, in units of 100 ns: 60 ms becomes -600000.
  due.QuadPart = -milliseconds * 10000;
  return due;
}

LARGE_INTEGER AbsoluteDue(LONGLONG milliseconds_from_now) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  LARGE_INTEGER due{};
  // Shifts Unix time to the 1601 epoch of FILETIME in 100 ns units: seconds times 10000000,
  // nanoseconds over 100, milliseconds times 10000. The result is positive, which makes the due
  // time absolute.
  due.QuadPart = 116444736000000000LL + static_cast<LONGLONG>(now.tv_sec) * 10000000 +
                 now.tv_nsec / 100 + milliseconds_from_now * 10000;
  return due;
}

// Waits until `condition` holds, for at most five seconds.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 2500; ++i) {
    if (condition())
      return true;
    Sleep(2);
  }
  // One last check, for a condition that came true during the final sleep.
  return condition();
}

TEST_F(SyncWaitableTimer, RelativeAndAbsoluteDueTimesFireOnce) {
  struct Case {
    const char* label;
    LARGE_INTEGER (*due)(LONGLONG);
  };
  // Both ways of giving the due time go through the same checks; the trace label tells which one
  // failed.
  for (const Case& c : {Case{"relative", RelativeDue}, Case{"absolute", AbsoluteDue}}) {
    SCOPED_TRACE(c.label);
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    ASSERT_NE(timer, nullptr);
    ULONGLONG start = GetTickCount64();
    LARGE_INTEGER due = c.due(60);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(timer, 10000), WAIT_OBJECT_0);
    ULONGLONG elapsed = GetTickCount64() - start;
    // The due time is 60 ms away; the bound leaves 10 ms for the coarseness of the two clocks.
    EXPECT_GE(elapsed, 50u);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_EQ(WaitForSingleObject(timer, 100), WAIT_TIMEOUT);  // one-shot, auto-reset
    CloseHandle(timer);
  }
}

TEST_F(SyncWaitableTimer, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, "SyncTest_Periodic");
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER due = RelativeDue(30);
  ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 30, nullptr, nullptr, FALSE));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(WaitForSingleObject(timer, 10000), WAIT_OBJECT_0) << i;
  // Expiries fall at about 30, 60, 90, 120 and 150 ms, so the fifth wait cannot end much before
  // 150; 140 leaves some slack.
  EXPECT_GE(GetTickCount64() - start, 140u);
  EXPECT_TRUE(CancelWaitableTimer(timer));
  WaitForSingleObject(timer, 0);  // an expiry just before the cancel may still be pending
  EXPECT_EQ(WaitForSingleObject(timer, 100), WAIT_TIMEOUT);
  CloseHandle(timer);
}

TEST_F(SyncWaitableTimer, ManualResetTimerStaysSignalledUntilSetAgain) {
  HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  // Already a second in the past, so the timer is due as soon as it is set.
  LARGE_INTEGER past = AbsoluteDue(-1000);
  ASSERT_TRUE(SetWaitableTimer(timer, &past, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 1000), WAIT_OBJECT_0);
  // A wait does not reset a manual-reset timer, so the second one succeeds too.
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  LARGE_INTEGER later = RelativeDue(60000);
  // Setting the timer again clears its signalled state until the new due time, a minute away.
  ASSERT_TRUE(SetWaitableTimer(timer, &later, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  CloseHandle(timer);
}

TEST_F(SyncWaitableTimer, TimerAndQuitEventInOneWait) {
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE pair[] = {timer, quit};
  LARGE_INTEGER due = RelativeDue(20);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 10000), WAIT_OBJECT_0);
  SetEvent(quit);
  // The first wait consumed the auto-reset timer, so only the event is signalled now. Were the
  // timer still signalled, its lower index would win and the result would be WAIT_OBJECT_0 again.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 10000), WAIT_OBJECT_0 + 1);
  CloseHandle(timer);
  CloseHandle(quit);
}

TEST_F(SyncWaitableTimer, BadArgumentsAreRefused) {
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  LARGE_INTEGER due = RelativeDue(10);
  auto routine = [](LPVOID, DWORD, DWORD) {};
  // The due time and period are valid here, so the refusal is due to the completion routine alone.
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(SetWaitableTimer(timer, &due, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(timer);
}

// State one multimedia timer's callback works on.
struct Ticks {
  std::atomic<int> count{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<UINT> id{0};
  std::atomic<int> kill_at{0};  // the tick that kills its own timer (0: none)
  // Keeps 0xFFFF until a tick has killed its timer; the test waits for it to change.
  std::atomic<MMRESULT> kill_result{0xFFFF};
  // Not atomic, so it is set before timeSetEvent starts the ticks.
  int sleep_ms = 0;
};

void CountTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* ticks = reinterpret_cast<Ticks*>(user);
  // exchange gives the old value: true means another tick has entered and not yet reached the end
  // of this function.
  if (ticks->inside.exchange(true))
    ticks->overlapped = true;
  // The id stays 0 until the test stores it, as a tick may run before timeSetEvent has returned to
  // the test; 0 therefore skips the check. A tick with a foreign id is reported through the same
  // flag.
  if (ticks->id != 0 && ticks->id != id)
    ticks->overlapped = true;
  // Keeps this tick's own number, counted from 1, so a kill_at of 0 matches no tick.
  int n = ++ticks->count;
  if (ticks->sleep_ms > 0)
    Sleep(ticks->sleep_ms);
  if (n == ticks->kill_at)
    ticks->kill_result = timeKillEvent(id);
  ticks->inside = false;
}

TEST_F(SyncMmTimer, PeriodicTicksNeverOverlapAndStopWhenKilled) {
  ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  Ticks ticks;
  ticks.sleep_ms = 15;  // longer than the period: the next tick waits for this one
  UINT id = timeSetEvent(10, 1, CountTick, reinterpret_cast<DWORD_PTR>(&ticks),
                         TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  ASSERT_NE(id, 0u);
  ticks.id = id;
  EXPECT_TRUE(Eventually([&] { return ticks.count >= 5; }));
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  // Read after the kill has returned; the same count 60 ms later, six periods on, shows that no
  // further tick ran.
  int after_kill = ticks.count;
  EXPECT_FALSE(ticks.inside.load());  // the kill waited for a tick in progress
  Sleep(60);
  EXPECT_EQ(ticks.count.load(), after_kill);
  EXPECT_FALSE(ticks.overlapped.load());
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

TEST_F(SyncMmTimer, KillFromInsideItsOwnCallbackStopsTheTimer) {
  Ticks ticks;
  ticks.kill_at = 3;
  UINT id = timeSetEvent(5, 1, CountTick, reinterpret_cast<DWORD_PTR>(&ticks), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  // Waits for the kill's result and not for the count, which reaches 3 before the callback calls
  // timeKillEvent.
  EXPECT_TRUE(Eventually([&] { return ticks.kill_result != 0xFFFF; }));
  EXPECT_EQ(ticks.kill_result.load(), TIMERR_NOERROR);
  Sleep(50);
  // Ten periods of 5 ms have passed since the kill, and no fourth tick came.
  EXPECT_EQ(ticks.count.load(), 3);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST_F(SyncMmTimer, OneShotTicksOnceAndEventFormsSignal) {
  Ticks ticks;
  UINT id = timeSetEvent(10, 1, CountTick, reinterpret_cast<DWORD_PTR>(&ticks), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Eventually([&] { return ticks.count == 1; }));
  Sleep(50);
  EXPECT_EQ(ticks.count.load(), 1);
  // The id of a one-shot timer is no longer valid once it has fired, so there is nothing left to
  // kill.
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);

  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // With TIME_CALLBACK_EVENT_SET the callback argument carries an event handle, which the timer
  // sets instead of calling a function.
  UINT set_id = timeSetEvent(10, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                             TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(set_id, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(SyncMmTimer, BadRequestsAreRefused) {
  Ticks ticks;
  auto user = reinterpret_cast<DWORD_PTR>(&ticks);
  // A refused request gives the id 0, here for a zero delay and next for a null callback.
  EXPECT_EQ(timeSetEvent(0, 1, CountTick, user, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 1, nullptr, user, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  // Ending a period needs an earlier timeBeginPeriod with the same value, and this test began none
  // of 777.
  EXPECT_EQ(timeEndPeriod(777), TIMERR_NOCANDO);
}

}  // namespace
