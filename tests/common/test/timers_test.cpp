// The dialog timers on Qt, and the time texts of the logs.
#include <gtest/gtest.h>

#include <map>

#include "testprog/Clock.h"
#include "testprog/QtTimerHost.h"
#include "testprog/testing/ProgramTesting.h"

namespace {

using testprog::testing::ProgramTest;

TEST(TestProgramClock, Texts) {
  const testprog::LocalTime time{5, 3, 2026, 7, 8, 9};
  EXPECT_EQ(testprog::DateText(time), "05.03.2026");
  EXPECT_EQ(testprog::TimeText(time), "07:08:09");
  EXPECT_EQ(testprog::StampText(time), "05.03.2026 07:08:09");
}

// The Qt timers themselves, on a real event loop (bounds only, no timing).
class TimerSinkCounter : public testprog::ITimerSink {
 public:
  void OnTimer(UINT id) override { ++counts[id]; }
  std::map<UINT, int> counts;
};

TEST(TestProgramQtTimers, PeriodicUntilKilled_SettingAgainReplacesTheInterval) {
  testprog::QtTimerHost host;
  TimerSinkCounter sink;
  host.Attach(&sink);
  ASSERT_TRUE(host.SetTimer(1, 10));
  ASSERT_TRUE(ProgramTest::WaitFor([&] { return sink.counts[1] >= 3; }));
  host.KillTimer(1);
  int after_kill = sink.counts[1];
  ASSERT_TRUE(host.SetTimer(2, 10));
  ASSERT_TRUE(ProgramTest::WaitFor([&] { return sink.counts[2] >= 3; }));
  EXPECT_EQ(sink.counts[1], after_kill);

  // An interval longer than one QTimer holds is set and does not fire early.
  ASSERT_TRUE(host.SetTimer(2, 5000000000ull));
  int before = sink.counts[2];
  ProgramTest::WaitFor([] { return false; }, 100);
  EXPECT_EQ(sink.counts[2], before);
  host.Attach(nullptr);
}

}  // namespace
