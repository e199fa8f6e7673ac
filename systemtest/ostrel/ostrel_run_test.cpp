// The diagnostics program's road through a real suite: the whole suite installed in a machine of
// its own, the test handler service started through the service manager, and Ostrel's pages
// on the offscreen platform choosing, starting, pausing and cancelling the quick test through
// root\QEVV1, with the real memory test. Screenshots of the pages go into the build tree.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>
#include <QTreeWidget>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "checks/ToolRunTest.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CTabResult.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/PageSupport.h"
#include "ostrel/ServiceStop.h"
#include "ostrel/SharedFunctions.h"
#include "platform/qt_testing.h"
#include "platform/scm.h"
#include "platform/wmi_testing.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/SuiteMachine.h"

#include "ostrel_pages.h"

namespace {

using namespace ostrel;

[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("systemtest_ostrel"));

using ostrel_test::Pump;
using ostrel_test::SaveScreenshot;

class OstrelRun : public ostrel_test::OstrelPagesTest {};

TEST_F(OstrelRun, SelectionPage_ListsTheSuiteAndKeepsAChangedSelection) {
  ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
  EXPECT_TRUE(SaveScreenshot(Selection().Window(), "selection")) << "blank selection page";
  // Beside the list, the quick test's help page of the installation.
  ASSERT_NE(Selection().Explorer(), nullptr);
  const QString help = Selection().Explorer()->CurrentUrl().toLocalFile();
  EXPECT_TRUE(help.endsWith("/HTML/QuickTest_ENU.html")) << help.toStdString();
  EXPECT_TRUE(QFileInfo::exists(help)) << help.toStdString();
  QTest::mouseClick(Selection().CancelButton(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(Pages().navigation->m_nCurrentPage, kPageHome);

  std::map<std::string, std::string> stored = StoredSelection();
  ASSERT_EQ(stored.count("MemoryTest"), 1u);
  for (const auto& [tool, selected] : stored)
    EXPECT_EQ(selected, tool == "MemoryTest" ? "TRUE" : "FALSE") << tool;

  // Back on the quick test: the stored selection, not every test.
  Pages().navigation->PressQuickTest();
  QTreeWidget* list = Selection().List();
  ASSERT_NE(list, nullptr);
  int checked = 0;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    checked += list->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
  EXPECT_EQ(checked, 1);
}

TEST_F(OstrelRun, MemoryTestOnly_RunsToTheResultPage) {
  ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(boxes->texts.empty()) << boxes->texts.front().toStdString();
  ASSERT_TRUE(Run().IsShown());
  EXPECT_TRUE(Run().WorkerRunning());
  EXPECT_NE(PowerLog().find("inhibit\tsleep:idle"), std::string::npos);
  // The selection page removes itself; the navigation waits for the run.
  ASSERT_TRUE(Pump([&] { return !Selection().m_bCreated; }, 5000));
  EXPECT_FALSE(Pages().navigation->m_btnHome().isEnabled());

  ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStateRunning; }, 60000))
      << "the memory test never showed as running";
  ASSERT_TRUE(Pump([&] { return Run().List()->topLevelItem(0)->text(2) == "running"; }, 10000));
  EXPECT_NE(Run().ValueText(622), "");
  EXPECT_TRUE(SaveScreenshot(Run().Window(), "run")) << "blank run page";

  ASSERT_TRUE(Pump([&] { return Pages().result->IsShown(); },
                   systemtest::AfterTheMemoryTest(120000)))
      << "the run never ended";
  EXPECT_FALSE(Run().IsShown());
  EXPECT_FALSE(Run().TimersActive());
  EXPECT_TRUE(Pages().result->m_bLoaded);
  EXPECT_FALSE(Pages().result->m_bCanceled);
  EXPECT_TRUE(Pages().navigation->m_btnHome().isEnabled());
  // The passing memory test stands alone in the working group: the all-well display.
  EXPECT_EQ(Pages().result->Headline()->GetText(), "All tested devices are working properly");
  EXPECT_TRUE(Pages().result->Instructions()->IsLink());
  ASSERT_NE(Pages().result->Tree()->topLevelItemCount(), 0);
  EXPECT_EQ(Pages().result->m_TestInfoList.size(), 1u);
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "result")) << "blank result page";
  {
    CTestInfoList& rows = Run().TestInfoList();
    std::lock_guard<std::recursive_mutex> lock(rows.Lock());
    ASSERT_EQ(rows.size(), 1u) << "only the chosen test ran";
    EXPECT_EQ(rows.at(0).State(), kStateFinished);
    EXPECT_EQ(rows.at(0).Progress(), 100);
    EXPECT_EQ(rows.at(0).Result(), kResultFine);
    EXPECT_EQ(rows.GetAmountOfRealFailed(), 0);
  }
  EXPECT_EQ(Run().List()->topLevelItem(0)->text(2), "finished");
  EXPECT_NE(PowerLog().find("release"), std::string::npos) << "the machine stays awake";

  // Closing after a suite ran stops the test handler service.
  ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  dialog->close();
  EXPECT_TRUE(systemtest::WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000))
      << "Runwarden still runs after the program that ran a suite closed";
}

// Only the home page was shown and no suite runs: closing stops the service all the same.
TEST_F(OstrelRun, HomePageOnly_ClosingStopsTheService) {
  ASSERT_EQ(Pages().navigation->m_nCurrentPage, kPageHome);
  dialog->close();
  EXPECT_TRUE(systemtest::WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000))
      << "the stop control was not sent";
}

// A suite that another client started runs on when the program closes: its service is left.
TEST_F(OstrelRun, AnotherClientsSuite_ClosingLeavesItsServiceRunning) {
  SetQuickDuration(60);
  ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
  QTest::mouseClick(Selection().CancelButton(), Qt::LeftButton, {}, QPoint(5, 5));
  auto call = [](const char* method, bool with_suite) {
    OutParameterMap out;
    return CallSuite(method, with_suite, &out);
  };
  const HRESULT started = call("Start", true);
  ASSERT_TRUE(SUCCEEDED(started)) << std::hex << started;
  ASSERT_TRUE(systemtest::WaitFor([] { return ServiceStop::SuiteRunningInWmi(); }, 30000));
  dialog->close();
  EXPECT_FALSE(systemtest::WaitFor([] { return ServiceState() != SERVICE_RUNNING; }, 3000))
      << "the other client's suite lost its service";
  EXPECT_TRUE(ServiceStop::SuiteRunningInWmi());
  call("Stop", false);
  EXPECT_TRUE(systemtest::WaitFor([] { return !ServiceStop::SuiteRunningInWmi(); }, 60000));
}

TEST_F(OstrelRun, PauseResumeAndCancel_ChangeTheRowAndEndTheRun) {
  SetQuickDuration(60);
  ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStateRunning; }, 60000));
  ASSERT_TRUE(Pump([&] { return Run().PauseButton()->isEnabled(); }, 10000));

  QTest::mouseClick(Run().PauseButton(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(Run().Paused());
  EXPECT_EQ(Run().PauseButton()->Title(), "Continue");
  EXPECT_FALSE(Run().PauseButton()->isEnabled()) << "a pending request leaves the button on";
  ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStatePaused; }, 30000));
  ASSERT_TRUE(Pump([&] { return Run().List()->topLevelItem(0)->text(2) == "paused"; }, 5000));
  ASSERT_TRUE(Pump([&] { return Run().PauseButton()->isEnabled(); }, 5000));

  QTest::mouseClick(Run().PauseButton(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(Run().PauseButton()->Title(), "Pause");
  ASSERT_TRUE(
      Pump([&] { return MemoryRowState() == kStateRunning || MemoryRowState() == kStateResumed; },
           30000));

  ASSERT_TRUE(Pump([&] { return Run().PauseButton()->isEnabled(); }, 30000));
  QTest::mouseClick(Run().CancelButton(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(Pages().result->m_bCanceled);
  // Nothing of a run being cancelled can be paused or skipped: the three buttons are off at
  // once and stay off until the result page shows.
  bool all_off = true;
  auto buttons_off = [&] {
    return !Run().CancelButton()->isEnabled() && !Run().PauseButton()->isEnabled() &&
           !Run().SkipButton()->isEnabled();
  };
  EXPECT_TRUE(buttons_off());
  ASSERT_TRUE(Pump(
      [&] {
        all_off = all_off && (Pages().result->IsShown() || buttons_off());
        return Pages().result->IsShown();
      },
      60000))
      << "cancel did not end it";
  EXPECT_TRUE(all_off) << "a button came back while the run was being cancelled";
  EXPECT_FALSE(Run().Polling());
  EXPECT_FALSE(Run().TimersActive());
  // The cancelled run says so, the stopped test is not tested, and nobody is sent to the
  // helpdesk.
  EXPECT_EQ(Pages().result->Headline()->GetText().toStdString(), LoadText(60097).toStdString());
  EXPECT_EQ(Pages().result->Hint()->GetText().toStdString(), LoadText(60098).toStdString());
  EXPECT_EQ(ResultRows(60108), std::vector<std::string>{"Memory (skipped by user)"});
  ExpectNoHelpdesk();
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "result_cancelled"));
  EXPECT_TRUE(systemtest::WaitFor(
      [&] { return systemtest::ProcessNamed(machine_root(), "Dravik") == 0; }, 30000))
      << "the memory test still runs";
}

// A run not tested to its end by the user's skip or by a test killed: the run page says
// "skipped" for the skip only, and the result page lists the test as not tested with its
// reason, never as a problem for the helpdesk.
TEST_F(OstrelRun, SkippedOrKilledTest_IsNotTestedAndNoProblem) {
  SetQuickDuration(60);
  const struct {
    const char* name;
    std::function<void()> end;
    const char* state;
    std::vector<std::string> not_tested;
  } cases[] = {
      {"skipped",
       [&] { QTest::mouseClick(Run().SkipButton(), Qt::LeftButton, {}, QPoint(5, 5)); },
       "skipped",
       {"Memory (skipped by user)"}},
      {"killed",
       [&] {
         const pid_t memory = systemtest::ProcessNamed(machine_root(), "Dravik");
         ASSERT_GT(memory, 0);
         ::kill(memory, SIGKILL);
       },
       "aborted",
       {"Memory | The test program ended unexpectedly."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
    QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStateRunning; }, 60000));
    ASSERT_TRUE(Pump([&] { return Run().SkipButton()->isEnabled(); }, 10000));
    ASSERT_NO_FATAL_FAILURE(c.end());
    ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStateSkipped; }, 60000));
    ASSERT_TRUE(Pump([&] { return Run().List()->topLevelItem(0)->text(2) == c.state; }, 10000))
        << Run().List()->topLevelItem(0)->text(2).toStdString();
    ASSERT_TRUE(Pump([&] { return Pages().result->IsShown(); }, 60000)) << "the run never ended";
    const auto suite = platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestSuite");
    ASSERT_EQ(suite.size(), 1u);
    EXPECT_EQ(suite[0].at("Result"), "3") << "the suite's answer for clients stays";
    EXPECT_EQ(Pages().result->Headline()->GetText().toStdString(),
              LoadText(60114).toStdString());
    EXPECT_EQ(ResultRows(60108), c.not_tested);
    ExpectNoHelpdesk();
    EXPECT_TRUE(SaveScreenshot(Pages().result->Window(),
                               (std::string("result_") + c.name).c_str()));
  }
}

// The memory test whose test time ends while it still locks its memory (a third of the
// machine's memory in five seconds) has tested nothing and says so with its warning of
// severity 1. The suite has no answer for such a run (Result 3, no code), and the result page
// lists the memory under "could not be tested" with the memory test's own text, never as
// working and never for the helpdesk.
TEST_F(OstrelRun, MemoryTestThatTestedNothing_IsNotTestedAndTheSuiteHasNoAnswer) {
  const std::filesystem::path tools = install() / "Config" / "ToolInfo.xml";
  std::string text;
  {
    std::ifstream in(tools);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  ASSERT_NO_FATAL_FAILURE(replace("-MAXMEM=1 ", "-MAXMEM=30 "));
  std::ofstream(tools, std::ios::trunc) << text;
  SetQuickDuration(5);

  ASSERT_NO_FATAL_FAILURE(ChooseOnlyTheMemoryTest());
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(Run().IsShown());
  // Its end comes once it has given up locking thirty times the suite's buffer, which takes at
  // most as long as thirty of the suite's memory tests (each a quarter of MemoryTestSeconds).
  const int bound = std::max(240000, systemtest::AfterTheMemoryTest(120000) +
                                         30 * 1000 * systemtest::MemoryTestSeconds() / 4);
  ASSERT_TRUE(Pump([&] { return Pages().result->IsShown(); }, bound)) << "the run never ended";

  // The memory test's own record: it tested nothing.
  const char* nothing_tested = "MemTest ended before any subtest was run - no memorytest done";
  int warnings = 0;
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTestError")) {
    if (row.at("ErrorText") == nothing_tested) {
      EXPECT_EQ(row.at("ErrorCode"), std::to_string(0x600));
      EXPECT_EQ(row.at("Severity"), "1");
      ++warnings;
    }
  }
  ASSERT_GT(warnings, 0) << "the memory test tested something within its five seconds";
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo")) {
    EXPECT_EQ(row.at("State"), "6") << "the memory test ended at its time";
    EXPECT_EQ(row.at("Result"), "2");
  }
  const auto suite = platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(suite[0].at("Result"), "3") << "a run that tested nothing read as passed";
  EXPECT_EQ(suite[0].count("YorbCode") ? suite[0].at("YorbCode") : std::string(), "");

  EXPECT_EQ(Pages().result->Headline()->GetText().toStdString(), LoadText(60114).toStdString());
  EXPECT_EQ(ResultRows(60108), std::vector<std::string>{std::string("Memory | ") + nothing_tested});
  EXPECT_TRUE(ResultRows(60109).empty()) << "listed as working";
  ExpectNoHelpdesk();
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "result_nothing_tested"));
}

// The whole quick suite (every tool the machine has) started from its page as a user does, to
// its result; closing the program then stops the service.
TEST_F(OstrelRun, QuickSuite_RunsToItsEndFromItsPage) {
  ASSERT_NO_FATAL_FAILURE(StartTheWholeQuickSuite());
  ASSERT_TRUE(Pump([&] { return Pages().result->IsShown(); },
                   systemtest::AfterTheMemoryTest(240000)))
      << "the run never ended";
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "quick_result"));
  std::set<std::string> ended;
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo")) {
    // A tool whose program this machine does not have says so in its row.
    if (NotStarted(row))
      continue;
    EXPECT_EQ(row.at("State"), "6") << row.at("TestName");
    ended.insert(row.at("TestName"));
  }
  EXPECT_EQ(ended, (std::set<std::string>{"MemTest", "CpuTest"}));
  // Tools this machine does not have could not be tested; no device had a problem.
  ExpectNoHelpdesk();
  const std::string power = PowerLog();
  EXPECT_NE(power.find("inhibit"), std::string::npos);
  EXPECT_NE(power.find("release"), std::string::npos);
  dialog->close();
  EXPECT_TRUE(systemtest::WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000))
      << "Runwarden still runs after the program closed";
}

// Only the computer details report runs unattended: the program refuses a suite run on its
// command line with the usage box and ends at once, starting nothing.
TEST_F(OstrelRun, UnattendedQuickRunIsRefused) {
  dialog.reset();
  ::setenv("LSAN_OPTIONS", "suppressions=" OSTREL_WEBENGINE_SUPPRESSIONS, 1);
  ::setenv("ASAN_OPTIONS", "new_delete_type_mismatch=0", 1);
  // The usage box waits for its answer: the bound ends it.
  const int code =
      systemtest::RunProgram({OSTREL_PROGRAM, "/START=Quick", "/UNATTENDED", "/SILENT"}, 10000);
  ::unsetenv("LSAN_OPTIONS");
  ::unsetenv("ASAN_OPTIONS");
  EXPECT_NE(code, 0) << "the program ran instead of showing its usage";
  EXPECT_TRUE(platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo").empty())
      << "a suite was started";
}

// The quick suite started from its page, on the settings the
// installation registers, over a machine whose recovery media failed and with a device
// without its driver: the memory test, the device manager check and the recovery media check
// one after the other. Every tool keeps its row, and the result page shows the code that the
// suite's result class gives, which names the failing tool.
TEST_F(OstrelRun, FailingQuickRun_ResultPageShowsTheSuitesCode) {
  dialog.reset();
  StopService();
  namespace fs = std::filesystem;
  for (const char* program : {WENDREL_HELPER_KRELLIN, WENDREL_HELPER_VOSTRA})
    fs::copy_file(program, install() / "Tests" / fs::path(program).filename());
  fs::copy_file(SYSTEMTEST_EXTECS, install() / "Tests" / "ExtEcs.xml",
                fs::copy_options::overwrite_existing);
  fs::remove(install() / "Tests" / "Numbrel");
  auto device = std::make_unique<checks::testing::DeviceWithoutDriver>(machine_root());
  const char* recovery = "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery";
  SetString(recovery, "Location", "E:\\");
  SetString(recovery, "LatestPhase", "burning disc");
  SetString(recovery, "LatestErrorCode", "BurningError");
  ASSERT_TRUE(StartService());

  dialog = std::make_unique<CWinYORBDlg>();
  dialog->OnInitDialog();
  ASSERT_NO_FATAL_FAILURE(StartTheWholeQuickSuite());
  ASSERT_TRUE(Pump([&] { return Pages().result->m_bLoaded; },
                   systemtest::AfterTheMemoryTest(240000)))
      << "the run never ended";
  device.reset();
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "failing_result"));

  std::set<std::string> not_started;
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo")) {
    if (NotStarted(row))
      not_started.insert(row.at("TestName"));
  }
  EXPECT_EQ(not_started.count("CpuTest"), 1u) << "the removed processor test has no row";
  std::map<std::string, std::string> results;
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTestResult")) {
    if (not_started.count(row.at("TestName")) == 0)
      results[row.at("TestName")] = row.at("TestResult");
  }
  EXPECT_EQ(results, (std::map<std::string, std::string>{
                         {"MemTest", "1"}, {"Krellin", "2"}, {"Vostra", "3"}}));
  const auto suite = platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(suite[0].at("Result"), "2");
  const QString code = QString::fromStdString(suite[0].at("YorbCode")).trimmed().toUpper();
  ASSERT_FALSE(code.isEmpty());
  EXPECT_TRUE(Pages().result->m_bYorbCodeShown);
  const QString line = QStringLiteral("YORB-Code: ") + code + QStringLiteral(", Serial number: ") +
                       Pages().result->m_SerialNr;
  EXPECT_FALSE(
      Pages().result->Tree()->findItems(line, Qt::MatchExactly | Qt::MatchRecursive).isEmpty())
      << "no line " << line.toStdString();
  EXPECT_EQ(Pages().result->Headline()->GetText(), "Some devices have problems");
}

}  // namespace
