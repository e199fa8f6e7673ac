// The dialog's two timers on a clock advanced by hand: the worker boxes, the progress in
// ten-second steps, the thread lines every 60 seconds, and the end timer with its pause
// accounting.
#include <gtest/gtest.h>

#include "numbrel_test_support.h"
#include "toolclient/ToolProgram.h"

namespace {

using namespace numbrel::program;
using numbrel::program::testing::NumbrelTest;

// These tests drive the dialog with one-second timer messages from the manual clock, while the
// workers run in real time. Advance therefore settles whatever depends on the timers, and WaitFor
// or WaitForEnd is needed for whatever a worker or the end routine does. Most expectations are
// read from the controller, the boxes, the logs or the recorded worker records.
class NumbrelTimers : public NumbrelTest {};

TEST_F(NumbrelTimers, Progress_StepsEveryTenthMessageUnlessPaused) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=1000", "-ACTION=10", "-PAUSE=10"})));
  EXPECT_EQ(Controller().Config().max_progress, 100u);
  Advance(10000);
  EXPECT_EQ(Controller().Progress(), 0u);
  Advance(1000);  // the eleventh message
  EXPECT_EQ(Controller().Progress(), 1u);
  EXPECT_EQ(records.Snapshot().at(0).progress, 1u);
  handler.paused = true;
  // Twenty messages arrive during the pause: they add 20 paused seconds and bring the progress no
  // nearer to its next step.
  Advance(20000);
  handler.paused = false;
  EXPECT_EQ(Controller().Progress(), 1u);
  EXPECT_EQ(Controller().PausedSeconds(), 20u);
  Advance(11000);
  EXPECT_EQ(Controller().Progress(), 2u);
}

TEST_F(NumbrelTimers, EndTimer_ExtendedByThePausedSecondsThenEnds) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=20", "-ACTION=10", "-PAUSE=10"})));
  handler.paused = true;
  Advance(5000);
  handler.paused = false;
  Advance(15000);  // the test time: paused for 5 s, so 5 s more
  EXPECT_FALSE(Controller().EndRoutineStarted());
  // The timer is set again for the paused 5 seconds alone, not for the whole 20, so the run ends
  // 25 seconds after its start.
  EXPECT_EQ(clock.Interval(kEndTimerId), 5000u);
  Advance(5000);
  EXPECT_TRUE(Controller().EndRoutineStarted());
  ASSERT_TRUE(WaitForEnd());
  // The test time of 20 gives 20 / 10 = 2 steps, so the progress stands at its maximum when the
  // run is over.
  EXPECT_EQ(Controller().Progress(), 2u);
  EXPECT_EQ(records.Snapshot().at(0).progress, 2u);
  EXPECT_EQ(app->ExitCode(dialog.get()), 0);
}

TEST_F(NumbrelTimers, AutoMode0Stanet1_OnlyTellsTheStatusServer) {
  WriteEnabledIni("TimerControl=1\n[ENV]\nTestTime=30\nAutoMode=0\nStanet=1\n");
  ASSERT_TRUE(StartDialog(Args()));
  Advance(30000);
  // The test time is over, but with AutoMode 0 the dialog only reports that it has finished and
  // stays open until an end is requested.
  EXPECT_FALSE(Controller().EndRoutineStarted());
  EXPECT_TRUE(toolclient::ToolProgram::Instance().Finished());
  app->Program().RequestEnd();  // the status server's quit
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(app->ExitCode(dialog.get()), 0);
}

TEST_F(NumbrelTimers, ThreadLines_Every60SecondsIntoTheRunLog) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=1000", "-ACTION=10", "-PAUSE=10"})));
  Advance(60000);
  // Sixty messages write nothing yet; the sixty-first, one second later, writes the lines.
  EXPECT_EQ(RunLog().find("[Threads]"), std::string::npos);
  Advance(1000);
  const std::string log = RunLog();
  // The manual clock makes the time stamp predictable, while the loop number depends on the
  // worker's speed and is left out of the comparison.
  const std::string line = "0=15.12.2026 06:35:45 - Loop-Nr. ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(" on CPU " + std::to_string(Controller().Workers()[0]->Processor())),
            std::string::npos);
  Controller().OnOK();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_NE(ResultFile().find(line), std::string::npos);
}

TEST_F(NumbrelTimers, WorkerBox_AnimatesUntilAnErrorThenShowsIt) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=1000", "-ACTION=10", "-PAUSE=10"})));
  Advance(1000);
  EXPECT_EQ(dialog->BoxStatus(0), "frame0");
  Advance(1000);
  EXPECT_EQ(dialog->BoxStatus(0), "frame1");
  Controller().Workers()[0]->Checks().InjectFault(8);
  ASSERT_TRUE(WaitFor([&] { return Controller().Workers()[0]->ErrorFlag(); }));
  // The box is redrawn by the timer message, so the error shows only after one more second on the
  // clock.
  Advance(1000);
  EXPECT_EQ(dialog->BoxStatus(0), "error");
  EXPECT_EQ(dialog->BoxText(0), "ERROR !!");
  Controller().OnOK();
  ASSERT_TRUE(WaitForEnd());
  // The last event carries the error severity in its top bits (0xC), where a run without errors
  // ends with 0x40000003.
  EXPECT_EQ(EventIds().back(), 0xC0000004u);
}

}  // namespace
