// The dialog's two timers on a clock advanced by hand: the test-time timer (the test time less
// 2 s, extended by the time spent paused), the progress value, the log stamps and the progress
// bar.
#include <gtest/gtest.h>

#include <QProgressBar>

#include "program_test_support.h"
#include "toolclient/ToolProgram.h"

namespace {

using namespace dravik::program;
using dravik::program::testing::DravikTest;
using dravik::program::testing::Lines;

using dravik::program::testing::kEventEnd;
using dravik::program::testing::kEventStart;

class DravikTimers : public DravikTest {};

// An empty interval means that the test-time timer is not set at all, which differs from an
// interval of 0.
struct TimerCase {
  const char* name;
  std::string ini_extra;  // [MemTest] lines; the [ENV] section follows them
  std::vector<std::string> args;
  std::optional<ULONGLONG> interval;  // of the test-time timer
  DWORD progress_maximum;
};
// Test listings show the case's name, not its bytes.
void PrintTo(const TimerCase& c, std::ostream* os) {
  *os << c.name;
}

class DravikTestTimeTimer : public DravikTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(DravikTestTimeTimer, IsSetForTheTestTimeLessTwoSeconds) {
  const TimerCase& c = GetParam();
  WriteIdleIni(c.ini_extra);
  // Args takes only a braced list, so the case's vector has to be appended afterwards.
  std::vector<std::string> args = Args();
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_TRUE(StartDialog(args));
  // There is no wait before this check: the test-time timer is already set when StartDialog
  // returns, unlike the status timer.
  EXPECT_EQ(clock.Interval(kTestTimeTimerId), c.interval);
  EXPECT_EQ(Controller().Settings().progress_maximum, c.progress_maximum);
}

// Intervals are in milliseconds: 125 s less 2 s gives 123000, with 125 / 10 = 12 progress steps.
// Durations 2 and 1 are not shortened. With -duration the timer is set even though TimerControl is
// missing, while TestTime from the file needs TimerControl=1.
INSTANTIATE_TEST_SUITE_P(
    DravikTimer, DravikTestTimeTimer,
    ::testing::Values(
        TimerCase{"Duration600", "", {"-duration=600"}, 598000, 60},
        TimerCase{"Duration3", "", {"-duration=3"}, 1000, 1},
        TimerCase{"Duration2", "", {"-duration=2"}, 2000, 1},
        TimerCase{"Duration1", "", {"-duration=1"}, 1000, 1},
        TimerCase{"FileTestTime", "TimerControl=1\n[ENV]\nTestTime=125\n", {}, 123000, 12},
        TimerCase{"NoLimit", "TimerControl=1\n[ENV]\nTestTime=999999\n", {}, std::nullopt, 99999},
        TimerCase{"TimerControlOff", "[ENV]\nTestTime=50\n", {}, std::nullopt, 99999}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

TEST_F(DravikTimers, TestTime_EndsTheTestWithReason2) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args({"-duration=20"})));
  ASSERT_TRUE(WaitForStatusTimer());
  // A duration of 20 s sets the timer to 18000 ms, so one millisecond earlier the test must still
  // be running.
  Advance(17999);
  EXPECT_FALSE(Controller().Ended());
  Advance(1);
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(toolclient::ToolProgram::Instance().EndReason(), 2);
  // Eleven status messages make one step, so 18 s of ticks give only 1; the end by test time
  // brings the value to its maximum of 20 / 10 = 2.
  EXPECT_EQ(Controller().ProgressValue(), 2u);

  std::vector<std::string> log = Lines(MemTestLog());
  ASSERT_GE(log.size(), 2u);
  // The manual clock starts at 06:34:44, and 18 s later it is 06:35:02. The reason line follows
  // the end line and is the last of the log.
  EXPECT_EQ(log[log.size() - 2], "15.12.2026 06:35:02 -- MemTest ended \n");
  EXPECT_EQ(log.back(), "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEnd}));
  EXPECT_NE(ResultFile().find("End= 15.12.2026 06:35:02 \n"), std::string::npos);

  std::vector<dravik::program::testing::RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].progress, 2u);
  EXPECT_TRUE(traces[0].finished);
  EXPECT_EQ(traces[0].states.back(), static_cast<DWORD>(dravik::kStateFinished));
}

TEST_F(DravikTimers, TestTimeEndsBeforeTheFirstLoop_WarnsThatNoSubtestRan) {
  // The worker is held where its pass begins until the end of the test: its time has run out
  // before its first loop (as when the allocation took the whole test time).
  WriteIni("[MemTest]\nMemTest=1\nLineBounceTest=0\nWRTest=0\nRandomTest=0\nRandomAddrTest=0\n"
           "FSBTest=0\nButterflyTest=0\n");
  // The hook must be in place before StartDialog, because the workers may take their first state
  // soon after. Init does not call it, so the worker stops at its own SetState for the running
  // state. The end of the test sets the stop event and releases it; the time limit keeps a failed
  // test from hanging.
  records.on_state = [this](DWORD state) {
    if (state == static_cast<DWORD>(dravik::kStateRunning))
      app->Program().StopEvent().Wait(30000);
  };
  ASSERT_TRUE(StartDialog(Args({"-duration=3"})));
  ASSERT_TRUE(WaitForStatusTimer());
  // A duration of 3 s gives a timer of 1 s, so this single step ends the test.
  Advance(1000);
  ASSERT_TRUE(Controller().Ended());
  EXPECT_EQ(Lines(MemTestLog()).back(),
            "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  std::vector<dravik::program::testing::RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  // The whole list is compared, so exactly one warning may be written.
  EXPECT_EQ(traces[0].warnings,
            (std::vector<std::pair<DWORD, std::string>>{
                {0x600, "MemTest ended before any subtest was run - no memorytest done"}}));
  EXPECT_TRUE(traces[0].finished);
}

// A test time of 2 s or less still ends by its timer, and its progress reaches its maximum.
class DravikShortTestTime : public DravikTest, public ::testing::WithParamInterface<int> {};

TEST_P(DravikShortTestTime, EndsByItselfWithItsProgressAtTheMaximum) {
  const int seconds = GetParam();
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args({"-duration=" + std::to_string(seconds)})));
  ASSERT_TRUE(WaitForStatusTimer());
  // Here the full test time counts, without the 2 s taken off: for 2 the timer fires at 2000 ms
  // and not at 0.
  Advance(static_cast<ULONGLONG>(seconds) * 1000 - 1);
  EXPECT_FALSE(Controller().Ended());
  Advance(1);
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(toolclient::ToolProgram::Instance().EndReason(), 2);
  // Too few status messages pass for a regular step, so the 1 comes from the end of the test,
  // which sets the maximum.
  EXPECT_EQ(Controller().ProgressValue(), 1u);
  std::vector<dravik::program::testing::RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].max_progress, 1u);
  EXPECT_EQ(traces[0].progress, 1u);
}

INSTANTIATE_TEST_SUITE_P(DravikTimer, DravikShortTestTime, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Seconds" + std::to_string(info.param);
                         });

// The timer of 8 s keeps running during a pause. When it fires, the paused seconds counted so far
// become its next interval: 5 s from 8 s to 13 s, then 2 s from 13 s to 15 s. The test thus ends
// after 8 s of work and 7 s of pause.
TEST_F(DravikTimers, Pause_ExtendsTheTestTimeByThePausedSeconds) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args({"-duration=10"})));
  ASSERT_TRUE(WaitForStatusTimer());
  Advance(2000);
  handler.control.Pause();
  Advance(5000);  // five paused status ticks
  handler.control.Resume();
  EXPECT_EQ(Controller().PausedSeconds(), 5u);

  Advance(1000);  // 8 s: the test time has run out, less the pause
  EXPECT_FALSE(Controller().Ended());
  EXPECT_EQ(clock.Interval(kTestTimeTimerId), 5000u);
  // The count goes back to 0 with each extension, so no pause is added twice.
  EXPECT_EQ(Controller().PausedSeconds(), 0u);

  // A pause during the extension extends it again.
  Advance(1000);
  handler.control.Pause();
  Advance(2000);
  handler.control.Resume();
  Advance(1999);  // 12.999 s
  EXPECT_FALSE(Controller().Ended());
  Advance(1);  // 13 s: the extension has run out; two more paused seconds
  EXPECT_FALSE(Controller().Ended());
  EXPECT_EQ(clock.Interval(kTestTimeTimerId), 2000u);
  Advance(2000);
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(toolclient::ToolProgram::Instance().EndReason(), 2);
}

// The timer of 3 s stays set when the test may not end by it: within 13 s it fires at 3, 6, 9 and
// 12 s, which makes the four messages. The first already marks the program as finished for the
// status server.
TEST_F(DravikTimers, NoEndOnTestTime_OnlyTellsTheStatusServer) {
  WriteIdleIni("[ENV]\nAutoMode=0\nStanet=1\n");
  ASSERT_TRUE(StartDialog(Args({"-duration=5"})));
  ASSERT_TRUE(WaitForStatusTimer());
  EXPECT_FALSE(toolclient::ToolProgram::Instance().Finished());
  Advance(3000);
  EXPECT_TRUE(toolclient::ToolProgram::Instance().Finished());
  Advance(10000);
  EXPECT_FALSE(Controller().Ended());
  EXPECT_EQ(clock.Messages(kTestTimeTimerId), 4);
}

TEST_F(DravikTimers, ProgressValue_StepsEveryTenthMessageUnlessPaused) {
  WriteIdleIni();
  // The duration gives a maximum of 100 and a timer of 998 s, so neither limits the 42 s of this
  // test.
  ASSERT_TRUE(StartDialog(Args({"-duration=1000"})));
  ASSERT_TRUE(WaitForStatusTimer());
  Advance(10000);
  EXPECT_EQ(Controller().ProgressValue(), 0u);
  Advance(1000);  // the eleventh message
  EXPECT_EQ(Controller().ProgressValue(), 1u);
  EXPECT_EQ(records.Snapshot().at(0).progress, 1u);

  // Messages during a pause do not count towards the next step, so the 20 s change nothing and
  // eleven further messages are needed after it.
  handler.control.Pause();
  Advance(20000);
  handler.control.Resume();
  EXPECT_EQ(Controller().ProgressValue(), 1u);
  Advance(11000);
  EXPECT_EQ(Controller().ProgressValue(), 2u);
}

TEST_F(DravikTimers, ProgressValue_StopsAtTheMaximum) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args({"-duration=25"})));  // maximum 2, test-time timer 23 s
  ASSERT_TRUE(WaitForStatusTimer());
  // Otherwise the test would end at 23 s. The 60 status messages that follow would make five
  // steps, but the value stays at 2.
  clock.KillTimer(kTestTimeTimerId);
  Advance(60000);
  EXPECT_EQ(Controller().ProgressValue(), 2u);
}

// An interval of 2 writes a stamp at the third message, 06:34:47, and the count then starts anew,
// so the next comes at the sixth, 06:34:50. Nothing is written after just two seconds, at
// 06:34:46.
TEST_F(DravikTimers, LogStamp_AtEveryIntervalPlusOnethMessage) {
  WriteIdleIni("LogFileInt=2\n");
  ASSERT_TRUE(StartDialog(Args()));
  ASSERT_TRUE(WaitForStatusTimer());
  Advance(6000);
  std::string log = MemTestLog();
  const std::string first = "LogStamp: 15.12.2026 06:34:47 \nThread   \tLoops     \t";
  const std::string second = "LogStamp: 15.12.2026 06:34:50 \nThread   \tLoops     \t";
  EXPECT_NE(log.find(first), std::string::npos) << log;
  EXPECT_NE(log.find(second), std::string::npos) << log;
  EXPECT_EQ(log.find("LogStamp: 15.12.2026 06:34:46"), std::string::npos);
}

TEST_F(DravikTimers, ProgressBar_CyclesThroughOneTo128) {
  WriteIdleIni();
  // No duration is given and TimerControl is missing, so no test-time timer cuts off the 129 s
  // needed here.
  ASSERT_TRUE(StartDialog(Args()));
  ASSERT_TRUE(WaitForStatusTimer());
  auto* bar = dialog->findChild<QProgressBar*>(testprog::ControlName(IDC_PROGRESS));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->maximum(), 128);
  Advance(1000);
  EXPECT_EQ(bar->value(), 1);
  Advance(127000);
  EXPECT_EQ(bar->value(), 128);
  // Message 129 wraps the bar to 1 and not to 0, so the cycle has 128 positions.
  Advance(1000);
  EXPECT_EQ(bar->value(), 1);
}

}  // namespace
