// The five ends of the test and the ends before it starts: the end reason, the last lines of
// "MemTest.log", the event log entries, "DravikOk.log" and the workers' records.
#include <gtest/gtest.h>

#include <QPushButton>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "dravik/MemTestFormat.h"
#include "platform/affinity.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "program_test_support.h"
#include "pyxa/pyxa_server.h"
#include "toolclient/ToolProgram.h"

namespace {

using namespace dravik::program;
using dravik::program::testing::AffinityArgument;
using dravik::program::testing::DravikTest;
using dravik::program::testing::FixedMemory;
using dravik::program::testing::Lines;
using dravik::program::testing::RecordTrace;

using dravik::program::testing::kEventEnd;
using dravik::program::testing::kEventStart;
using dravik::program::testing::kEventStop;
// Expected in the place of kEventEnd when an error was written during the run.
constexpr DWORD kEventEndWithErrors = 0xC0000004;

class DravikEnd : public DravikTest {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test. The click is delivered
  // directly, so callers can check the end on the next line.
  void ClickEnd() {
    auto* button = dialog->findChild<QPushButton*>(testprog::ControlName(IDC_END));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("&End MemoryTest"));
    button->click();
  }
  std::string LastLogLine() {
    // The lines keep their newline, which is why the expected texts end in "\n". An empty log
    // gives an empty string, so the comparison fails instead of back() being called on an empty
    // vector.
    std::vector<std::string> lines = Lines(MemTestLog());
    return lines.empty() ? std::string() : lines.back();
  }
  // For ends that arrive through a posted message or from another thread, where Ended() may not
  // hold yet when the test gets here.
  bool WaitForEnd() {
    return WaitFor([this] { return Controller().Ended(); }, 20000);
  }
};

// The start is stamped 06:34:44 and the clock moves on by 20000 ms, so each end time below must
// read 06:35:04. The log tail and the result file are compared character by character, which makes
// this the test that notices a changed format.
TEST_F(DravikEnd, EndButton_Reason1_ExactLogTailAndResultFile) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args()));
  ASSERT_TRUE(WaitForStatusTimer());
  Advance(20000);
  ClickEnd();
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(dialog->result(), IDOK);
  EXPECT_EQ(toolclient::ToolProgram::Instance().EndReason(), 1);
  EXPECT_EQ(handler.end_waits.load(), 1);

  // Built at run time because the lowest processor differs between machines. The eight digits
  // match what RefreshRowTexts() writes for the mask.
  const std::string mask = dravik::Format(
      "0x%08X", static_cast<unsigned>(dravik::program::testing::LowestProcessorMask()));
  // The row shows Rounds as "0" and a full mask, where FirstRowTexts() leaves an empty cell and a
  // bare "0". It therefore also proves that the row was refreshed before the table was logged.
  const std::string tail = StatusTableHeader() + "00\t\t-\t\t-\t\t-\t\t-\t\t-\t\t-\t\t-\t\t0\t\t" +
                           mask +
                           "\t\t0\t\t\n"
                           "15.12.2026 06:35:04 -- MemTest ended \n"
                           "MemTest ended, because CloseButton was clicked !!\n";
  std::string log = MemTestLog();
  // Needed before the subtraction below: with a log shorter than the tail the unsigned difference
  // would wrap and substr() would throw.
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. It stops at "0X" because the digits after it depend on the machine.
  EXPECT_EQ(log.rfind("MemTest started: 15.12.2026 06:34:44 - Commandline: DRAVIK -AFFINITY=0X", 0),
            0u);

  // Note the spaces around the end time, which the start time does not have. The zeros agree with
  // the dashes in the table row: no subtest was on.
  EXPECT_EQ(ResultFile(),
            "[MemTest]\n"
            "Start=15.12.2026 06:34:44\n"
            "End= 15.12.2026 06:35:04 \n"
            "NrofThreads=1\n"
            "HouseNrTest=0\n"
            "LineBounceTest=0\n"
            "WRTest=0\n"
            "RandomTest=0\n"
            "RandomAddrTest=0\n"
            "FSBTest=0\n"
            "ButterflyTest=0\n"
            "ExtButterflyTest=0\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEnd}));
  std::vector<RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].id, 1024u);
  // Only the last state counts here; how many states were recorded before it is left open.
  EXPECT_EQ(traces[0].states.back(), static_cast<DWORD>(dravik::kStateFinished));
  EXPECT_TRUE(traces[0].finished);

  // Whatever comes after the end changes nothing.
  std::string before = MemTestLog();
  // Both ways of closing are tried, directly and by a posted message. ProcessEvents() gives the
  // posted one its chance to arrive before the log is compared.
  dialog->close();
  Controller().PostClose();
  ProcessEvents();
  EXPECT_EQ(MemTestLog(), before);
}

// The same click as in the first test, but one written error is enough to replace the event
// kEventEnd by kEventEndWithErrors. The error has to be written before the click, as the end picks
// its event then.
TEST_F(DravikEnd, EndButton_AfterAnError_ReportsTheEndWithErrors) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args()));
  app->Program().Errors().WriteToolError(
      0x800, "HouseNrTest: ReadError with Pattern 0x00000005 occurred !!");
  ClickEnd();
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEndWithErrors}));
}

// The parameter chooses the way out: true rejects the dialog as Escape does, false closes its
// window.
class DravikCloseBox : public DravikEnd, public ::testing::WithParamInterface<bool> {};

// The log gives the same reason as for the End button, so the two are told apart by the dialog
// result, IDCANCEL instead of IDOK, and by the missing end event.
TEST_P(DravikCloseBox, Reason1_NoEndEvent) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args()));
  if (GetParam())
    dialog->reject();  // Escape
  else
    dialog->close();
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(dialog->result(), IDCANCEL);
  EXPECT_EQ(LastLogLine(), "MemTest ended, because CloseButton was clicked !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart}));
  EXPECT_NE(ResultFile().find("NrofThreads=1\n"), std::string::npos);
}

// Turns the bool into a readable test name; Bool() runs the false case and the true case.
INSTANTIATE_TEST_SUITE_P(DravikEnd, DravikCloseBox, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Escape" : "CloseBox";
                         });

// The handler's stop sets no reason of its own, so the log line is the one of the End button. What
// marks the stop is kEventStop in place of kEventEnd and the final state kStateStopped.
TEST_F(DravikEnd, HandlerStop_EndsWithTheReasonUnchangedAndTheStopEvent) {
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args()));
  ASSERT_TRUE(WaitForStatusTimer());
  Advance(3000);
  handler.control.Stop();
  // Stop() alone does not end the test here; the clock has to move on so that the program can
  // notice it.
  Advance(1000);
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(LastLogLine(), "MemTest ended, because CloseButton was clicked !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventStop}));
  EXPECT_EQ(records.Snapshot().at(0).states.back(), static_cast<DWORD>(dravik::kStateStopped));
  EXPECT_NE(ResultFile().find("[MemTest]\n"), std::string::npos);
}

TEST_F(DravikEnd, WorkerEnds_Reasons4And5) {
  // A worker whose failed passes reached the limit ends the test as the engine does it.
  WriteIdleIni();
  ASSERT_TRUE(StartDialog(Args()));
  // The reason goes in before the close is posted, because the end writes the line that belongs to
  // the reason it finds. No pass has to fail for this.
  Controller().SetEndReason(dravik::kEndTooManyErrors);
  Controller().PostClose();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(LastLogLine(), "MemTest ended, because more Errors occurred than allowed !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart}));
}

TEST_F(DravikEnd, MemoryShortage_Reason5FromTheWorkers) {
  // One page for two workers leaves each an empty buffer: the first pass ends the test.
  DWORD affinity = static_cast<DWORD>(platform::ProcessAffinity());
  // Adding 1 to the complement leaves just the lowest set bit in common. For affinity 0x0C,
  // ~affinity + 1 is 0xFFFFFFF4, so first is 0x04, rest is 0x08 and second is 0x08. With a single
  // processor rest and second are 0.
  DWORD first = affinity & (~affinity + 1);
  DWORD rest = affinity & ~first;
  DWORD second = rest & (~rest + 1);
  if (second == 0)
    GTEST_SKIP() << "needs two processors";
  WriteIni("[MemTest]\nMemTest=1\n");
  DravikEnvironment environment =
      Environment({"Dravik", "-full", AffinityArgument(first | second)});
  environment.memory_figures = FixedMemory(4096);
  ASSERT_TRUE(StartDialog(environment));
  ASSERT_TRUE(WaitForEnd());
  // The reason is set by the workers themselves; the test neither clicks nor posts anything.
  EXPECT_EQ(toolclient::ToolProgram::Instance().EndReason(), 5);
  EXPECT_EQ(LastLogLine(),
            "Memtest skipped, because the free memory is too low. - no memorytest possible !!\n");
  EXPECT_TRUE(HasError("0x601", "ThreadId: 0x0000 - alloc failed."));
  std::vector<RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 2u);
  // at() throws when no warning was recorded, which shows up as a failed test instead of a read
  // past the end.
  EXPECT_EQ(
      traces[0].warnings.at(0),
      (std::pair<DWORD, std::string>{0x601, "free memory is too low. - no memorytest possible"}));
  EXPECT_NE(ResultFile().find("NrofThreads=2\n"), std::string::npos);
}

// A status server that sends `schedule`, one request every 100 ms, to one client; a quit only
// once `quit_ready` (when given) holds.
class StatusServer {
 public:
  explicit StatusServer(std::vector<std::uint32_t> schedule,
                        std::function<bool()> quit_ready = nullptr) {
    pyxa::Options options;
    options.interval_ms = 100;
    options.schedule = std::move(schedule);
    // Without a condition options.ready keeps its default, and the quit goes out when its turn in
    // the schedule comes.
    if (quit_ready) {
      // Holds back the quit alone; status requests pass at once. The lambda keeps its own copy of
      // the function, but whatever that function refers to must outlive the server.
      options.ready = [quit_ready](DWORD request) {
        return request != pyxa::kQuitRequest || quit_ready();
      };
    }
    options.clients = 1;
    options.run_for_ms = 30000;
    // The thread works on its own copy of the options, but on m_Out and m_bStop of this object.
    // The object must therefore stay where it is until the join in the destructor.
    m_Thread = std::thread([this, options] { pyxa::Serve(options, m_Out, m_bStop); });
  }
  // The flag comes first, as join() would otherwise wait until Serve() returns by itself.
  ~StatusServer() {
    m_bStop = true;
    m_Thread.join();
  }
  // The socket's file in the file system is the sign that a client can connect. Being static, the
  // function can be handed to WaitFor() as it is.
  static bool Listening() {
    return std::filesystem::exists(platform::pipe::SocketPath("PYXAPipe"));
  }

 private:
  std::atomic<bool> m_bStop{false};
  std::ostringstream m_Out;
  std::thread m_Thread;
};

TEST_F(DravikEnd, StatusServerQuit_Reason3) {
  WriteIdleIni();
  // The quit comes once the dialog has started its test, however long that takes here.
  std::atomic<bool> started{false};
  // Declared after `started`, so it is destroyed, and its thread joined, while the flag it reads
  // still exists.
  StatusServer server({pyxa::kStatusRequest, pyxa::kStatusRequest, pyxa::kQuitRequest},
                      [&started] { return started.load(); });
  // The program must find the pipe when it starts up, so the dialog is started only after the
  // server listens.
  ASSERT_TRUE(WaitFor(StatusServer::Listening));

  ASSERT_TRUE(StartDialog(Args()));
  // Releases the quit, which the server holds back behind its two status requests.
  started = true;
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(LastLogLine(), "MemTest ended, because PipeSrv sent Quit-Message !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart}));
  EXPECT_NE(ResultFile().find("NrofThreads=1\n"), std::string::npos);
}

// The start is spelled out step by step here because the quit has to fall between StartUp() and
// CreateDialog().
TEST_F(DravikEnd, StatusServerQuitBeforeTheDialogExists_Reason3) {
  // The quit comes while the program still starts up: the dialog, made after it, keeps it.
  WriteIdleIni();
  StatusServer server({pyxa::kQuitRequest});
  ASSERT_TRUE(WaitFor(StatusServer::Listening));

  app = std::make_unique<CViewApp>(Environment(Args()));
  ASSERT_TRUE(app->StartUp());
  // Makes sure that the reason is already set while no dialog exists. Without this wait the quit
  // could come later and the test would repeat the previous one.
  ASSERT_TRUE(WaitFor([] { return toolclient::ToolProgram::Instance().EndReason() == 3; }));
  dialog = app->CreateDialog();
  Controller().OnInitDialog();
  clock.between = [] { ProcessEvents(); };
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(LastLogLine(), "MemTest ended, because PipeSrv sent Quit-Message !!\n");
}

// The allocation runs on the dialog's thread, before any timer message: a stop, a quit or the
// test time come due is seen between its pieces, and the test ends as soon as the dialog's
// thread is free.
enum class AllocationEnd { kHandlerStop, kStatusServerQuit, kTestTime };
// One way to stop the allocation and what it must leave behind: the last log line, the event ids
// in their order and the final state of the record.
struct AllocationStopCase {
  const char* name;
  AllocationEnd end;
  std::string last_line;
  std::vector<DWORD> events;
  DWORD state;
};
// Found by GoogleTest through the argument's type, so that a failure shows the case's name instead
// of the raw bytes of the struct.
void PrintTo(const AllocationStopCase& c, std::ostream* os) {
  *os << c.name;
}

class DravikAllocationStop : public DravikEnd,
                             public ::testing::WithParamInterface<AllocationStopCase> {};

// All three cases share one course: the memory query triggers the end, the allocation breaks off,
// and the log, the events and the single record must tell of a run that tested nothing.
TEST_P(DravikAllocationStop, EndsWithoutWaitingForTheAllocation) {
  const AllocationStopCase& c = GetParam();
  WriteEnabledIni();
  // A test time of 4 s: its timer is due 2 s after the dialog's start.
  DravikEnvironment environment = Environment(Args({"-duration=4"}));
  // Time the allocation spends, which the manual clock cannot deliver as timer messages while
  // the dialog's thread allocates.
  std::atomic<ULONGLONG> allocating{0};
  // The program's time is the manual clock plus what the allocation is said to have taken. When
  // the test-time case sets 2000, the time jumps to the due point although no timer message was
  // sent.
  environment.ticks = [this, &allocating] { return clock.Elapsed() + allocating.load(); };
  // The end comes as the allocation begins.
  environment.memory_figures = [this, &c, &allocating]() -> std::optional<ULONGLONG> {
    switch (c.end) {
      case AllocationEnd::kHandlerStop:
        handler.control.Stop();
        break;
      case AllocationEnd::kStatusServerQuit:
        // The reason is set before the close is posted, the order in which a quit has to arrive to
        // be logged as such.
        toolclient::ToolProgram::Instance().SetEndReason(3);
        toolclient::ToolProgram::Instance().PostCloseToMainWindow();
        break;
      case AllocationEnd::kTestTime:
        allocating = 2000;
        break;
    }
    // Each case reports the same 4 * 1048576 = 4194304 bytes, so it is the stop and not a shortage
    // that ends the run.
    return 4 * 1048576;
  };
  ASSERT_TRUE(StartDialog(environment));
  // Delivers what was posted while the allocation kept the dialog's thread busy.
  ProcessEvents();
  // The test-time timer's message, due since the allocation, comes once the dialog takes it.
  if (c.end == AllocationEnd::kTestTime)
    Advance(2000);
  EXPECT_TRUE(Controller().Ended());
  const std::string log = MemTestLog();
  EXPECT_NE(log.find("Allocation of the physical pages stopped"), std::string::npos);
  // The message of a completed allocation must be missing, which shows that it broke off and did
  // not simply finish before the end was handled.
  EXPECT_EQ(log.find("Allocated "), std::string::npos);
  // The one buffer planned, none of it tested, told before the end.
  const std::size_t tested = log.find("BufferNumber: 0 ; tested: 0 of ");
  EXPECT_NE(tested, std::string::npos) << log;
  // Compares positions in the log: the buffer's line has to stand before the end line.
  EXPECT_LT(tested, log.find("-- MemTest ended")) << log;
  EXPECT_EQ(log.find("BufferNumber: 1 "), std::string::npos) << log;
  EXPECT_EQ(LastLogLine(), c.last_line);
  EXPECT_EQ(EventIds(), c.events);
  // Pages taken before the stop must have been given back by now.
  EXPECT_EQ(platform::memory::AllocatedPageCount(), 0u);
  // Nothing was tested, and the one record of the run says so.
  std::vector<RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].id, 1024u);
  EXPECT_EQ(traces[0].warnings,
            (std::vector<std::pair<DWORD, std::string>>{
                {0x600, "MemTest ended before any subtest was run - no memorytest done"}}));
  EXPECT_EQ(traces[0].states.back(), c.state);
  EXPECT_TRUE(traces[0].finished);
}

// The cases differ in more than the log line. Only the test time brings an end event, the quit
// leaves just the start event, and only the handler's stop gives kStateStopped.
INSTANTIATE_TEST_SUITE_P(
    DravikEnd, DravikAllocationStop,
    ::testing::Values(
        AllocationStopCase{"HandlerStop", AllocationEnd::kHandlerStop,
                           "MemTest ended, because CloseButton was clicked !!\n",
                           {kEventStart, kEventStop}, static_cast<DWORD>(dravik::kStateStopped)},
        AllocationStopCase{"StatusServerQuit", AllocationEnd::kStatusServerQuit,
                           "MemTest ended, because PipeSrv sent Quit-Message !!\n",
                           {kEventStart}, static_cast<DWORD>(dravik::kStateFinished)},
        AllocationStopCase{"TestTime", AllocationEnd::kTestTime,
                           "MemTest ended, because ApplicationTimerHandler occurred !!\n",
                           {kEventStart, kEventEnd}, static_cast<DWORD>(dravik::kStateFinished)}),
    [](const ::testing::TestParamInfo<AllocationStopCase>& info) { return info.param.name; });

TEST_F(DravikEnd, NoProcessorSelected_OneFinishedRecordAndNoResultFile) {
  DWORD affinity = static_cast<DWORD>(platform::ProcessAffinity());
  if (affinity == 0xFFFFFFFF)
    GTEST_SKIP() << "every processor is selected";
  WriteIdleIni();
  // The complement names just the processors that the process may not use: affinity 0x0F gives
  // 0xFFFFFFF0. Nothing is left to run a worker on.
  ASSERT_TRUE(StartDialog({"Dravik", AffinityArgument(~affinity)}));
  // The dialog has closed itself with the result of the End button, although nobody clicked it.
  EXPECT_EQ(dialog->result(), IDOK);
  EXPECT_TRUE(HasError(
      "0x600", "no processor found for MemTest execution - Please check your AffinityMask !!"));
  EXPECT_EQ(handler.end_waits.load(), 1);
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEnd}));
  std::vector<RecordTrace> traces = records.Snapshot();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].id, 1024u);
  // The record that stands in for the workers counts as complete: full progress with one subtest
  // and one round.
  EXPECT_EQ(traces[0].max_progress, 100u);
  EXPECT_EQ(traces[0].max_subtests, 1u);
  EXPECT_EQ(traces[0].max_rounds, 1u);
  EXPECT_EQ(
      traces[0].warnings,
      (std::vector<std::pair<DWORD, std::string>>{
          {0x600, "wrong Memtest configuration - no processor defined for Memtest execution"}}));
  EXPECT_EQ(traces[0].states.back(), static_cast<DWORD>(dravik::kStateFinished));
  EXPECT_TRUE(traces[0].finished);
  // No worker means no row in the list and, unlike in the ends above, no result file.
  EXPECT_TRUE(Controller().Rows().empty());
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "DravikOk.log"));
}

TEST_F(DravikEnd, CommandLineThatDoesNotFit_Exit255) {
  WriteIdleIni();
  // 301 characters in a single argument, more than the command line takes.
  const std::string too_long = "-" + std::string(300, 'x');
  ASSERT_TRUE(StartDialog({"Dravik", too_long}));
  // Compared as an optional, so that a missing exit code fails the test too.
  EXPECT_EQ(Controller().ExitCode(), std::optional<int>(255));
  int records_0x506 = 0;
  for (const auto& record : ErrorRecords()) {
    // Code and full message are both compared, so another record with the same code is not
    // counted.
    if (record.code == "0x506" &&
        record.message == "Parse the Command Line " + too_long + " failed !")
      ++records_0x506;
  }
  EXPECT_EQ(records_0x506, 2);  // once per pass
  // The program is brought to its end first; the result file must be missing even then.
  FinishProgram();
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "DravikOk.log"));
}

TEST_F(DravikEnd, AllocationFailure_DialogStaysUntilClosed) {
  WriteIdleIni();
  DravikEnvironment environment = Environment(Args());
  // An empty optional means that the query itself failed. That differs from a small figure such as
  // the 4096 above, which ends the test by itself.
  environment.memory_figures = []() -> std::optional<ULONGLONG> { return std::nullopt; };
  ASSERT_TRUE(StartDialog(environment));
  EXPECT_TRUE(HasError("0x600", "Cannot retrieve current memory state !!"));
  EXPECT_TRUE(HasError("0x601", "AllocatePhysicalPages failed !!"));
  // The failed allocation alone ends nothing. The end, with its log line and result file, comes
  // from the close() below, and the file counts 0 threads because no worker was made.
  EXPECT_FALSE(Controller().Ended());
  EXPECT_TRUE(Controller().Rows().empty());
  dialog->close();
  EXPECT_EQ(LastLogLine(), "MemTest ended, because CloseButton was clicked !!\n");
  EXPECT_NE(ResultFile().find("NrofThreads=0\n"), std::string::npos);
}

TEST_F(DravikEnd, LogThatCannotBeOpened_TheTestRunsOn) {
  WriteIdleIni();
  // A directory in the place of the log file makes opening it fail, whatever rights the user has.
  // It must exist before the dialog starts.
  std::filesystem::create_directories(logfiles() / "MemTest.log");
  ASSERT_TRUE(StartDialog(Args()));
  const std::string path = (logfiles() / "MemTest.log").string();
  // The space after the path belongs to the message.
  EXPECT_TRUE(HasError("0x508", "Can't open the Logfile " + path + " "));
  ClickEnd();
  EXPECT_TRUE(Controller().Ended());
  // The result file is written independently of the log, so it must be complete here.
  EXPECT_NE(ResultFile().find("NrofThreads=1\n"), std::string::npos);
}

}  // namespace
