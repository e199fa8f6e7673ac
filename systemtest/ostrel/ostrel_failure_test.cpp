// Ostrel's result page when a part of the system fails while the quick test runs from its
// page: the test handler service or wmid killed, the memory test stopped so that it answers
// nothing, or another client's Start during the run. The memory test (and the processor test
// after it) are real; the service is the real one started through the service manager.
// Screenshots of the result pages go into the build tree.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeWidget>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gui/controls/CCColorStatic.h"
#include "ostrel/CTabResult.h"
#include "ostrel/CTestInfo.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabTestRun.h"
#include "platform/qt_testing.h"
#include "platform/testing.h"
#include "platform/wmi_testing.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/SuiteMachine.h"

#include "ostrel_pages.h"

namespace {

using namespace ostrel;
using ostrel_test::Pump;
using ostrel_test::SaveScreenshot;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("systemtest_ostrel_failure"));

// The service's settings and its least bound for a program that stops answering its polls.
constexpr const char* kServiceParameters =
    "SYSTEM\\CurrentControlSet\\Services\\Runwarden\\Parameters";
constexpr DWORD kSilenceBoundMs = 10000;
constexpr milliseconds kPollPeriod(5000);
// Long enough for the memory test to be disturbed while it runs.
constexpr int kMemorySeconds = 30;

const std::string kEndedUnexpectedly = "The test program ended unexpectedly.";

class OstrelFailure;

struct FailureCase {
  const char* name;
  // Done to the run while the memory test runs; the machine's processes are the fixture's.
  void (OstrelFailure::*disturb)();
  bool silence_bound;  // the service is given its least bound for a silent program
  // The result page: its headline's text and the rows of "could not be tested" and of the
  // working devices.
  unsigned headline;
  std::vector<std::string> not_tested;
  std::vector<std::string> working;
  // The rows of WMI, by test: State and TestResult.
  std::map<std::string, std::string> wmi_rows;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
  return out << c.name;
}

class OstrelFailure : public ostrel_test::OstrelPagesTest,
                      public ::testing::WithParamInterface<FailureCase> {
 public:
  // kill -9 of the machine's process of that program; waits for its end.
  void Kill(const char* program) {
    const pid_t pid = systemtest::ProcessNamed(machine_root(), program);
    ASSERT_GT(pid, 0) << program << " does not run";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(systemtest::WaitFor([pid] { return platform::testing::ProcessGone(pid); }, 10000));
  }
  void KillService() { Kill(kService); }
  void KillWmid() { Kill("wmid"); }
  void StopMemoryTest() {
    const pid_t pid = systemtest::ProcessNamed(machine_root(), "Dravik");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  }
  // Another client's Start during the run is refused and leaves the running test as it was.
  void StartAgain() {
    const pid_t memory = systemtest::ProcessNamed(machine_root(), "Dravik");
    ASSERT_GT(memory, 0);
    OutParameterMap out;
    ASSERT_EQ(CallSuite("Start", true, &out), S_OK);
    ASSERT_EQ(out.count("ReturnValue"), 1u);
    EXPECT_EQ(VariantToNumber(out.at("ReturnValue")), 0) << "a second run was started";
    EXPECT_EQ(systemtest::ProcessNamed(machine_root(), "Dravik"), memory)
        << "the running memory test was replaced";
    EXPECT_EQ(MemoryRowState(), kStateRunning) << "the page's row changed";
  }

 protected:
  // The page's run with the service's bound set as the case needs it.
  void Restart(bool silence_bound) {
    dialog.reset();
    StopService();
    if (silence_bound)
      SetDword(kServiceParameters, "SilenceBoundMs", kSilenceBoundMs);
    SetQuickDuration(kMemorySeconds);
    ASSERT_TRUE(StartService());
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
  }

  // WMI's rows of the run: State and TestResult, by test.
  static std::map<std::string, std::string> WmiRows() {
    std::map<std::string, std::string> rows;
    for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo")) {
      if (!NotStarted(row))
        rows[row.at("TestName")] = row.at("State") + " " + row.at("Result");
    }
    return rows;
  }
};

// The tool that was running when its service went away or that stopped answering is listed as
// not tested with its reason, the suite goes on with the next tool, and nobody is sent to the
// helpdesk: no device had a problem.
TEST_P(OstrelFailure, ResultPageTellsWhatWasTestedWithoutTheHelpdesk) {
  const FailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Restart(c.silence_bound));
  ASSERT_NO_FATAL_FAILURE(ChooseTests({"physical memory", "Loads every processor"}));
  const auto started = Clock::now();
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(boxes->texts.empty()) << boxes->texts.front().toStdString();
  ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStateRunning; }, 60000))
      << "the memory test never showed as running";
  // How long this machine takes to start a tool of the suite: the wait below is made of it.
  const auto start_took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  ASSERT_NO_FATAL_FAILURE((this->*c.disturb)());
  const auto disturbed = Clock::now();

  // The rest of the memory test, its end, the restarts or the silence bound with the polls
  // around it, and the processor test started as the memory test was.
  const milliseconds bound = milliseconds(systemtest::AfterTheMemoryTest(0)) +
                             milliseconds(2 * kMemorySeconds * 1000) +
                             milliseconds(c.silence_bound ? kSilenceBoundMs : 0) +
                             3 * kPollPeriod + 20 * start_took;
  ASSERT_TRUE(Pump([&] { return Pages().result->m_bLoaded; }, static_cast<int>(bound.count())))
      << "no result page " << bound.count() << " ms after the run was disturbed (a tool started in "
      << start_took.count() << " ms)";
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - disturbed);
  if (c.silence_bound) {
    EXPECT_GE(took, milliseconds(kSilenceBoundMs) - kPollPeriod) << "ended before its bound";
  }
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), (std::string("failure_") + c.name).c_str()))
      << "blank result page";

  EXPECT_EQ(Pages().result->Headline()->GetText().toStdString(),
            LoadText(c.headline).toStdString());
  EXPECT_EQ(ResultRows(60108), c.not_tested);
  EXPECT_EQ(ResultRows(60109), c.working);
  ExpectNoHelpdesk();
  EXPECT_EQ(WmiRows(), c.wmi_rows);
  EXPECT_TRUE(systemtest::WaitFor(
      [&] { return systemtest::ProcessNamed(machine_root(), "Dravik") == 0; }, 15000))
      << "the memory test still runs";
}

INSTANTIATE_TEST_SUITE_P(
    PartsThatFail, OstrelFailure,
    ::testing::Values(
        FailureCase{"service_killed",
                    &OstrelFailure::KillService,
                    false,
                    60114,
                    {"Memory | " + kEndedUnexpectedly},
                    {"Processor"},
                    {{"MemTest", "5 2"}, {"CpuTest", "6 1"}}},
        // The service and its program do not need wmid while they test: the memory test
        // finishes, the page reads it once wmid is back, and the processor test runs after it.
        FailureCase{"wmid_killed",
                    &OstrelFailure::KillWmid,
                    false,
                    60112,
                    {},
                    {"Memory", "Processor"},
                    {{"MemTest", "6 1"}, {"CpuTest", "6 1"}}},
        FailureCase{"program_stopped",
                    &OstrelFailure::StopMemoryTest,
                    true,
                    60114,
                    {"Memory | " + kEndedUnexpectedly},
                    {"Processor"},
                    {{"MemTest", "5 2"}, {"CpuTest", "6 1"}}},
        FailureCase{"started_again",
                    &OstrelFailure::StartAgain,
                    false,
                    60112,
                    {},
                    {"Memory", "Processor"},
                    {{"MemTest", "6 1"}, {"CpuTest", "6 1"}}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
