// The ends of a run: the end routine runs once whatever triggers it, always stops and joins the
// workers, and leaves its end line and "NumbrelOk.log"; the start without a worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "numbrel_test_support.h"
#include "toolclient/ToolProgram.h"

namespace {

using namespace numbrel::program;
using numbrel::program::testing::NumbrelTest;
using testprog::testing::Lines;

// Drives whole runs through the dialog and its controller, with the test clock and the test
// handler in place of the real ones, and checks what an end leaves behind. Most runs wait until a
// worker is at work, trigger an end and then call WaitForEnd before looking at logs, events and
// records. The order matters, since the workers run on threads of their own and the files are
// complete after the end routine.
constexpr DWORD kEventStart = 0x40000001;
constexpr DWORD kEventEnd = 0x40000003;

int CountLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  for (const std::string& line : Lines(text))
    count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

class NumbrelEnd : public NumbrelTest {};

TEST_F(NumbrelEnd, EveryTriggerAtOnce_OneEndRoutineAndOneResultFile) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=30", "-ACTION=10", "-PAUSE=10"})));
  // The test environment offers one processor, so the arguments give one worker.
  ASSERT_EQ(Controller().Workers().size(), 1u);
  // A completed pass shows that the worker is running before the triggers come.
  ASSERT_TRUE(WaitFor([&] { return Controller().Workers()[0]->PassCount() > 0; }));

  // The request comes from a second thread and competes with the triggers below.
  std::thread status_server([&] { app->Program().RequestEnd(); });
  Controller().OnOK();
  Controller().OnClose();
  dialog->close();
  // The duration of 30 seconds makes an end timer of 30 * 1000 ms.
  Advance(30000);  // the end timer
  // Joined before the checks, so that the last trigger has been given by then.
  status_server.join();
  ASSERT_TRUE(WaitForEnd());

  EXPECT_EQ(Controller().EndRoutineRuns(), 1);
  EXPECT_TRUE(Controller().Workers()[0]->Ended());
  EXPECT_EQ(handler.end_waits.load(), 1);
  const std::string run_log = RunLog();
  EXPECT_EQ(CountLines(run_log, ";RezeZiro started - 15.12.2026 06:34:44 \r\n"), 1) << run_log;
  EXPECT_EQ(CountLines(run_log, ";RezeZiro ended - "), 1) << run_log;
  const std::string result = ResultFile();
  EXPECT_NE(result.find("[RezeZiro]"), std::string::npos) << result;
  EXPECT_NE(result.find("Start=15.12.2026 06:34:44"), std::string::npos) << result;
  EXPECT_NE(result.find("NrofThreads=1"), std::string::npos) << result;
  // Shorter than the first minute: the run log has no line of the worker, its key is still there.
  const std::vector<std::string> lines = Lines(result);
  const auto threads = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return testprog::testing::Trim(line) == "[Threads]";
  });
  // Both iterators are checked with ASSERT, as the next check dereferences the line after
  // "[Threads]".
  ASSERT_NE(threads, lines.end()) << result;
  ASSERT_NE(threads + 1, lines.end()) << result;
  EXPECT_EQ(testprog::testing::Trim(*(threads + 1)), "0=") << result;
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEnd}));
}

TEST_F(NumbrelEnd, Escape_RunsTheEndRoutineAndJoinsTheWorkers) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=30", "-ACTION=10", "-PAUSE=10"})));
  ASSERT_TRUE(WaitFor([&] { return Controller().Workers()[0]->PassCount() > 0; }));
  // The dialog gets the same call that Escape makes.
  dialog->reject();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(Controller().Workers()[0]->Ended());
  EXPECT_EQ(records.Snapshot().at(0).states.back(), numbrel::kStateEnded);
  EXPECT_EQ(CountLines(RunLog(), ";RezeZiro ended - "), 1);
}

TEST_F(NumbrelEnd, PausedByTheService_TheEndStillReleasesTheWorker) {
  WriteEnabledIni();
  // Set before the start, so that the worker goes into the pause without being resumed.
  handler.paused = true;
  ASSERT_TRUE(StartDialog(Args({"-DURATION=30", "-ACTION=10", "-PAUSE=10"})));
  // The test goes on once the record's last state is the pause; the end then meets a waiting
  // worker.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<DWORD> states = records.Snapshot().at(0).states;
    return !states.empty() && states.back() == numbrel::kStatePaused;
  }));
  Controller().OnOK();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(Controller().Workers()[0]->Ended());
}

TEST_F(NumbrelEnd, StopCommand_ReportedOnceAndTheWorkersEndWithState5) {
  WriteEnabledIni();
  ASSERT_TRUE(StartDialog(Args({"-DURATION=30", "-ACTION=10", "-PAUSE=10"})));
  ASSERT_TRUE(WaitFor([&] { return Controller().Workers()[0]->PassCount() > 0; }));
  handler.stopped = true;
  // Moves the test clock on so that the controller can notice the stop.
  Advance(3000);
  ASSERT_TRUE(WaitFor([&] { return Controller().EndRoutineStarted(); }));
  ASSERT_TRUE(WaitForEnd());
  // A stopped run logs its own event in place of kEventEnd.
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, 0x40000002u}));
  EXPECT_EQ(records.Snapshot().at(0).states.back(), numbrel::kStateStopped);
}

TEST_F(NumbrelEnd, NoWorker_WarningRecordAndTheDialogCloses) {
  WriteEnabledIni();
  // The zero mask gives MakeRunConfig no bit to count, hence no worker. The record checked below
  // takes its id from the -ID= option.
  ASSERT_TRUE(StartDialog(Args({"-DURATION=5", "-AFFINITY=0x00000000", "-ID=0x0700"})));
  EXPECT_TRUE(Controller().Workers().empty());
  std::vector<numbrel::program::testing::RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].id, 0x700u);
  EXPECT_EQ(traces[0].max_progress, 100u);
  EXPECT_EQ(traces[0].warnings, (std::vector<std::pair<DWORD, std::string>>{
                                    {0x600, "wrong configuration - VedUrizirever aborted !!"}}));
  EXPECT_EQ(traces[0].states, (std::vector<DWORD>{numbrel::kStateEnded}));
  // The close was posted, not called, so the end routine starts when the events are processed.
  // WaitForEnd would return false before that.
  ProcessEvents();  // the posted close
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEnd}));
  EXPECT_NE(ResultFile().find("NrofThreads=0"), std::string::npos);
}

TEST_F(NumbrelEnd, SwitchedOff_EndsBeforeTheDialogAndTellsTheService) {
  WriteIni("[RezeZiro]\nRezeZiro=0\n");
  // StartUp refuses the run, so there is no dialog and no controller to ask.
  EXPECT_FALSE(StartDialog(Args({"-ID=0x0500"})));
  EXPECT_EQ(handler.started_id.load(), 0x500u);
  EXPECT_EQ(handler.end_waits.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "RezeZiro.log"));
}

TEST_F(NumbrelEnd, MoreThan32Workers_32AndTheErrorLogText) {
  WriteEnabledIni("NumOfThrds=40\nActionPeriod=5\nPausePeriod=5\n");
  // No argument beyond the program's name, so the thread count comes from the INI file: 40 is cut
  // to 32, although the environment has one processor.
  ASSERT_TRUE(StartDialog(Args()));
  EXPECT_EQ(Controller().Workers().size(), 32u);
  EXPECT_TRUE(HasError("Numbrel", "0x600",
                       "amount of processors (40) has reached the number of possible threads !! "
                       "Therefore the number of threads was decreased to 32"));
  // Neither a duration nor a test time is given here, so the test ends the run itself.
  Controller().OnOK();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(app->ExitCode(dialog.get()), 255);  // the record reached "Error.log"
}

}  // namespace
