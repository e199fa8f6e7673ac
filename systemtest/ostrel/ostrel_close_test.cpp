// Closing Ostrel's window while its suite runs: the program cancels the run and stops the test
// handler service. Every tool of the run then says what became of it, and the program opened
// again shows that as the last result, never a skip by the user. Ostrel's pages on the
// offscreen platform, the whole suite installed in a machine of its own, the real memory test;
// the pictures of the pages go into the build tree.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gui/controls/CCHoverButton.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CTabResult.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabTestRun.h"
#include "ostrel/TabTestSelection.h"
#include "platform/qt_testing.h"
#include "platform/scm.h"
#include "platform/wmi_testing.h"
#include "systemtest/SuiteMachine.h"

#include "ostrel_pages.h"

namespace {

using namespace ostrel;

[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("systemtest_ostrel_close"));

using ostrel_test::Pump;
using ostrel_test::SaveScreenshot;

const std::string kServiceStopped = "The test handler service was stopped during the run.";
const std::string kNotStarted = "The test program could not be started.";

class OstrelClose : public ostrel_test::OstrelPagesTest {};

// Closed a few seconds into the memory test of a run of three tools: the memory test reads as
// stopped by the service's stop (its own result, the service's stop as its action), the two
// tools not yet run as not started because the service was stopped, and the service stays
// stopped. Opened again, "Last result" lists all three as not tested with those reasons.
TEST_F(OstrelClose, ClosedDuringTheMemoryTest_EveryToolSaysWhatBecameOfItAndLastResultShowsIt) {
  SetQuickDuration(60);
  ASSERT_NO_FATAL_FAILURE(
      ChooseTests({"physical memory", "floating-point", "System event log"}));
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(Run().IsShown());
  ASSERT_TRUE(Pump([&] { return MemoryRowState() == kStateRunning; }, 60000))
      << "the memory test never showed as running";
  ASSERT_TRUE(Pump([&] { return Run().CancelButton()->isEnabled(); }, 10000));
  EXPECT_TRUE(SaveScreenshot(Run().Window(), "run_before_close"));
  dialog->close();

  ASSERT_TRUE(systemtest::WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 60000))
      << "the service still runs after the program closed";
  auto running = [] {
    OutParameterMap out;
    if (FAILED(CallSuite("IsRunning", false, &out)))
      return true;
    auto found = out.find("IsRunning");
    return found == out.end() || found->second.vt != VT_BOOL || found->second.boolVal != 0;
  };
  ASSERT_TRUE(systemtest::WaitFor([&] { return !running(); }, 60000)) << "the run goes on";
  dialog.reset();

  std::map<std::string, platform::testing::InstanceRow> rows;
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestInfo"))
    rows[row.at("TestName")] = row;
  ASSERT_EQ(rows.size(), 3u) << "a tool of the run has no row";
  ASSERT_EQ(rows.count("MemTest"), 1u);
  EXPECT_EQ(rows["MemTest"].at("State"), "5");
  EXPECT_EQ(rows["MemTest"].at("Result"), "1") << "not the memory test's own result";
  EXPECT_EQ(rows["MemTest"].at("Action"), kServiceStopped);
  for (const char* test : {"CpuTest", "Chronel"}) {
    SCOPED_TRACE(test);
    ASSERT_EQ(rows.count(test), 1u);
    EXPECT_EQ(rows[test].at("State"), "5");
    EXPECT_EQ(rows[test].at("Result"), "2");
    EXPECT_EQ(rows[test].at("Action"), kNotStarted + " " + kServiceStopped);
  }

  // Opened again: the last result, and the service still stopped.
  dialog = std::make_unique<CWinYORBDlg>();
  dialog->OnInitDialog();
  Pages().navigation->PressQuickTest();
  ASSERT_TRUE(Selection().m_bCreated);
  ASSERT_NE(Selection().LastResultButton(), nullptr);
  ASSERT_TRUE(Selection().LastResultButton()->isEnabled()) << "no last result to show";
  QTest::mouseClick(Selection().LastResultButton(), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(Pump([&] { return Pages().result->IsShown() && Pages().result->m_bLoaded; }, 60000))
      << "the last result was not shown";
  EXPECT_TRUE(SaveScreenshot(Pages().result->Window(), "result_after_close"));
  std::vector<std::string> not_tested = ResultRows(60108);
  std::sort(not_tested.begin(), not_tested.end());
  EXPECT_EQ(not_tested, (std::vector<std::string>{
                            "Event log | " + kNotStarted + " " + kServiceStopped,
                            "Memory | " + kServiceStopped,
                            "Processor | " + kNotStarted + " " + kServiceStopped}));
  for (const std::string& row : not_tested)
    EXPECT_EQ(row.find(LoadText(60210).toStdString()), std::string::npos) << row;
  // Nothing is missing from the installation: no help line says so.
  EXPECT_TRUE(Pages()
                  .result->Tree()
                  ->findItems(LoadText(60244), Qt::MatchExactly | Qt::MatchRecursive)
                  .isEmpty())
      << "a tool not run for the service's stop reads as a program to reinstall";
  ExpectNoHelpdesk();
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED)) << "the program started it again";
}

}  // namespace
