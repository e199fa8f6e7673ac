// The waiting page and the run page's own paths against a real wmid whose two classes hold
// stored instances: no suite runs, so the methods of the suite configuration class fail as a
// broken installation's would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabResult.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/TabHome.h"
#include "ostrel/CCKovoLang.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabTestSelection.h"
#include "ostrel/TabWaiting.h"
#include "ostrel/WindowThread.h"
#include "ostrel_wmi_support.h"

namespace ostrel::testing {
namespace {

using platform::wmi::Value;

class BlankBrowser : public BrowserHost {
 public:
  explicit BlankBrowser(QWidget* parent) : m_widget(new QLabel(parent)) {}
  QWidget* Widget() override { return m_widget; }
  void Navigate(const QUrl& url) override { m_url = url; }
  QUrl CurrentUrl() const override { return m_url; }

 private:
  QLabel* m_widget;
  QUrl m_url;
};

bool Pump(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    QTest::qWait(20);
  }
  return true;
}

bool NotBlank(const QImage& image) {
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      if (image.pixel(x, y) != image.pixel(0, 0))
        return true;
    }
  }
  return false;
}

class PagesTest : public StoredQevv1Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoredQevv1Test::SetUp());
    CommandLine().m_bNoUpdate = 1;
    TabHome::SetBrowserFactory(
        [](QWidget* parent) { return std::make_unique<BlankBrowser>(parent); });
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
  }
  void TearDown() override {
    dialog.reset();
    TabHome::SetBrowserFactory({});
    StoredQevv1Test::TearDown();
  }
  void PutMemoryRows(int state, int result = 0) {
    Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(1)},
                                 {"ToolName", Value::String("MemoryTest")},
                                 {"TestArea", Value::String("Memory")},
                                 {"Description", Value::String("The memory")},
                                 {"Lang", Value::String("ENU")},
                                 {"TestSuite", Value::String("WinYORB")},
                                 {"ConfigFile", Value::String("WinYORB_Level1.xml")},
                                 {"Selected", Value::Boolean(true)}});
    Put("CKWO_TestInfo", {{"ID", Value::Signed(7)},
                          {"ToolName", Value::String("MemoryTest")},
                          {"TestName", Value::String("MemTest")},
                          {"Progress", Value::Signed(40)},
                          {"Action", Value::String("Pass 1")},
                          {"State", Value::Signed(state)},
                          {"Result", Value::Signed(result)}});
  }
  std::string PowerLog() const {
    std::ifstream in(machine_root() / "power.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  CTabTestRun& Run() { return *dialog->Pages().test_run; }

  std::unique_ptr<CWinYORBDlg> dialog;
};

// A suite file the suite runner could not read lists no test: the list stays empty without a
// box, and the suite is read again at the page's next load, once the file has been repaired.
TEST_F(PagesTest, SelectionPage_SuiteWithoutTestsStaysEmptyAndIsReadAgain) {
  CTabNavigation& navigation = *dialog->Pages().navigation;
  TabTestSelection& selection = *dialog->Pages().test_selection;
  QTest::mouseClick(&navigation.m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_NE(selection.List(), nullptr);
  EXPECT_EQ(selection.List()->topLevelItemCount(), 0);
  EXPECT_TRUE(boxes->boxes.empty()) << boxes->boxes[0].text.toStdString();

  PutMemoryRows(kStateFinished);
  QTest::mouseClick(&navigation.m_btnHome(), Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseClick(&navigation.m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_NE(selection.List(), nullptr);
  EXPECT_EQ(selection.List()->topLevelItemCount(), 1) << "the repaired suite";
  EXPECT_TRUE(boxes->boxes.empty());
}

// A tool the installation's ToolInfo.xml does not describe has no test area and no description
// in the suite: the selection page names it by the tool name of its row, as the run and the
// result page do.
TEST_F(PagesTest, SelectionPage_ToolWithoutTestAreaIsNamedByItsTool) {
  PutMemoryRows(kStateFinished);
  Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(2)},
                               {"ToolName", Value::String("NoSuchTool")},
                               {"Lang", Value::String("ENU")},
                               {"TestSuite", Value::String("WinYORB")},
                               {"ConfigFile", Value::String("WinYORB_Level1.xml")},
                               {"Selected", Value::Boolean(true)}});
  CTabNavigation& navigation = *dialog->Pages().navigation;
  TabTestSelection& selection = *dialog->Pages().test_selection;
  QTest::mouseClick(&navigation.m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_NE(selection.List(), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < selection.List()->topLevelItemCount(); ++i)
    names.push_back(selection.List()->topLevelItem(i)->text(2).toStdString());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Memory", "NoSuchTool"}));
  selection.ShowWindow(true);
  SavePagePicture(selection.Window(), QStringLiteral("ENU"),
                  QStringLiteral("selection_tool_not_described"));
}

// The pages with what a run puts on them, in English and in German: the selection page's long
// test names and descriptions, the run page's two-line action, the cancelled run's texts. Every
// text fits its control whole; a description cut at its column's end has its tip, and the
// list's columns fill the list. A picture of each page goes into the screenshots folder.
TEST_F(PagesTest, PagesWithTheirContentFitTheirTextsInEachLanguage) {
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  InstallIntoBin(OSTREL_BUNDLE_DEU, "Ostrel.DEU.rcc");
  const struct {
    const char* code;
    const char* locale;
    const char* memory;
    const char* recovery;
    const char* description;
  } languages[] = {
      {"ENU", "en", "Memory", "Recovery media",
       "Checks whether the recovery media of the machine have been created and can be read back "
       "whole, and names the tool that makes them."},
      {"DEU", "de", "Arbeitsspeicher", "Wiederherstellungsmedien",
       "Prüft, ob die Wiederherstellungsmedien des Rechners erstellt wurden und sich vollständig "
       "zurücklesen lassen, und nennt das Programm, das sie erstellt."},
  };
  int id = 0;
  for (const auto& language : languages) {
    SCOPED_TRACE(language.code);
    ASSERT_TRUE(UseProgramLanguage(language.code, language.locale));
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
    for (const char* area : {language.memory, language.recovery}) {
      Put("CKWO_TestSuiteConfig",
          {{"ID", Value::Signed(++id)},
           {"ToolName", Value::String(area == language.memory ? "MemoryTest" : "RecoveryMediaCheck")},
           {"TestArea", Value::String(area)},
           {"Description", Value::String(language.description)},
           {"Lang", Value::String(language.code)},
           {"TestSuite", Value::String("WinYORB")},
           {"ConfigFile", Value::String("WinYORB_Level1.xml")},
           {"Selected", Value::Boolean(true)}});
    }
    const QString folder = QString::fromLatin1(language.code);
    auto check = [&](QWidget* page, const char* name) {
      QApplication::processEvents();
      SavePagePicture(dialog.get(), folder, QString::fromLatin1(name));
      const QStringList faults = TextsThatDoNotFit(page);
      EXPECT_TRUE(faults.isEmpty()) << name << ": " << faults.join("; ").toStdString();
    };

    CTabNavigation& navigation = *dialog->Pages().navigation;
    QTest::mouseClick(&navigation.m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
    QTreeWidget* list = dialog->Pages().test_selection->List();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->topLevelItemCount(), 2);
    check(dialog.get(), "selection_content");
    int columns = 0;
    for (int c = 0; c < list->columnCount(); ++c)
      columns += list->isColumnHidden(c) ? 0 : list->columnWidth(c);
    EXPECT_GE(columns, list->viewport()->width()) << "unused room at the list's end";
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = list->topLevelItem(i);
      const QFontMetrics metrics(list->font());
      EXPECT_LE(metrics.horizontalAdvance(item->text(2)) + 12, list->columnWidth(2))
          << "cut: " << item->text(2).toStdString();
      // The description is read whole: a long one wraps in its column, its row as tall as the
      // wrapped lines.
      const QRect shown = list->visualRect(list->model()->index(i, 3));
      const QRect needed = metrics.boundingRect(QRect(0, 0, shown.width() - 12, 10000),
                                                Qt::TextWordWrap, item->text(3));
      EXPECT_LE(needed.height(), shown.height()) << "cut: " << item->text(3).toStdString();
      EXPECT_EQ(item->toolTip(3), item->text(3));
    }
    // The descriptions are longer than one line of their column: the case is the wrapped one.
    EXPECT_GT(QFontMetrics(list->font()).horizontalAdvance(QString::fromUtf8(language.description)),
              list->columnWidth(3));

    CTabTestRun& run = Run();
    ASSERT_EQ(run.Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
    Put("CKWO_TestInfo", {{"ID", Value::Signed(id)},
                          {"ToolName", Value::String("RecoveryMediaCheck")},
                          {"TestName", Value::String("Vostra")},
                          {"Progress", Value::Signed(40)},
                          {"Action", Value::String("Disk 1 of 2\nGUID: "
                                                   "{6F9619FF-8B86-D011-B42D-00C04FC964FF}")},
                          {"State", Value::Signed(kStateRunning)},
                          {"Result", Value::Signed(0)}});
    run.UpdateTestInfoList();
    run.SyncTestInfoListWithGUI();
    run.SyncTestDetailsWithGUI(1);
    dialog->Pages().test_selection->ShowWindow(false);
    run.ShowWindow(true);
    ASSERT_TRUE(run.ValueText(611).contains(QStringLiteral("GUID")));
    check(run.Window(), "run_content");
    run.ShowWindow(false);
    Delete(("CKWO_TestInfo.ID=" + std::to_string(id)).c_str());

    CTabResult& result = *dialog->Pages().result;
    result.m_bCanceled = true;
    EXPECT_NE(result.Load(), S_OK);
    result.ShowWindow(true);
    check(result.Window(), "result_cancelled");
    result.ShowWindow(false);
    dialog.reset();
    boxes->boxes.clear();
  }
  ::unsetenv("LANGUAGE");
  Program().language = QStringLiteral("ENU");
}

// A start that fails ends the run on the timers' first tick: the result page says there is no
// result and shows nothing of the results an earlier run left in the store.
TEST_F(PagesTest, FailedStart_EndsOnTheFirstTickWithoutTheLastRunsResults) {
  PutMemoryRows(kStateFinished);
  CTabResult& result = *dialog->Pages().result;
  ASSERT_EQ(result.Load(), S_OK);
  ASSERT_EQ(result.Tree()->findItems("Memory", Qt::MatchExactly | Qt::MatchRecursive).size(), 1);
  result.ShowWindow(false);

  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  ASSERT_EQ(Run().TestInfoList().size(), 1u);
  EXPECT_TRUE(Run().Polling());
  Run().ShowWindow(true);
  dialog->Pages().waiting->ShowWindow(true);
  EXPECT_TRUE(FAILED(Run().Start()));
  EXPECT_FALSE(Run().WorkerRunning());
  EXPECT_FALSE(Run().Polling());
  EXPECT_EQ(PowerLog(), "inhibit\tsleep:idle\tWendrel\tA test suite runs\tblock\nrelease\n");
  // Only the configuration's row: the stored instance is not taken for this run.
  EXPECT_EQ(Run().TestInfoList().at(0).State(), 0);

  EXPECT_FALSE(result.IsShown()) << "ended before the selection page told of the failure";

  ASSERT_TRUE(Pump([&] { return result.IsShown(); }, 30000)) << "the run page waits for Cancel";
  EXPECT_FALSE(Run().TimersActive());
  EXPECT_FALSE(Run().IsShown());
  EXPECT_FALSE(dialog->Pages().waiting->IsShown());
  EXPECT_EQ(result.Headline()->GetText().toStdString(), "Test result could not be generated");
  EXPECT_EQ(result.Tree()->topLevelItemCount(), 0) << "the last run's results shown as this one's";
  EXPECT_FALSE(result.m_bLoaded) << "Last result would not read the store";
  EXPECT_EQ(Run().TestInfoList().at(0).State(), 0);

  // Cancelled before that tick: ended once, by the cancel.
  result.ShowWindow(false);
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  Run().ShowWindow(true);
  EXPECT_TRUE(FAILED(Run().Start()));
  Run().OnBnClickedBcancel();
  EXPECT_TRUE(result.IsShown());
  EXPECT_EQ(result.Headline()->GetText().toStdString(), "All tests have been canceled");
  EXPECT_FALSE(Run().TimersActive());
  result.ShowWindow(false);
  QTest::qWait(3 * TIMER_ACTIVESIGN_UPDATE_ELAPSE);
  EXPECT_FALSE(result.IsShown()) << "a later tick ended the run again";
}

// Cancel is offered while a test is left to end. Once every row reads finished the suite may
// still take a few seconds to say it has ended: Cancel goes grey, and a cancel that comes all the
// same changes nothing of the run, whose result page is not that of a cancelled run. One that
// cuts a test short is a cancelled run.
TEST_F(PagesTest, RunPage_CancelAfterEveryTestFinished_ChangesNothing) {
  CTabResult& result = *dialog->Pages().result;
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "after the last test");
    PutMemoryRows(kStateRunning);
    ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
    Run().ShowWindow(true);
    Run().m_nIsRunningFailuresAllowed = 1000;
    Run().StartWorker();
    Run().SetTimers();
    ASSERT_TRUE(Pump([&] { return Run().List()->topLevelItem(0)->text(2) == "running"; }, 30000));
    EXPECT_TRUE(Run().CancelButton()->isEnabled());
    if (!cut) {
      PutMemoryRows(kStateFinished, 1);
      ASSERT_TRUE(
          Pump([&] { return Run().List()->topLevelItem(0)->text(2) == "finished"; }, 30000));
      EXPECT_FALSE(Run().CancelButton()->isEnabled()) << "nothing is left to cancel";
      SavePagePicture(Run().Window(), QStringLiteral("ENU"), QStringLiteral("run_all_finished"));
    }
    // The click that came before the button went grey.
    Run().OnBnClickedBcancel();
    // The suite says it has ended (here: its answer fails for good).
    Run().m_nIsRunningFailuresAllowed = 1;
    ASSERT_TRUE(Pump([&] { return result.IsShown(); }, 30000)) << "the run never ended";
    Run().StopWorker();
    EXPECT_EQ(result.m_bCanceled, cut);
    EXPECT_EQ(result.Headline()->GetText() == QStringLiteral("All tests have been canceled"), cut)
        << result.Headline()->GetText().toStdString();
    if (!cut) {
      SavePagePicture(result.Window(), QStringLiteral("ENU"),
                      QStringLiteral("result_cancel_after_last_test"));
    }
    result.ShowWindow(false);
  }
}

TEST_F(PagesTest, IsRunningFailingForever_EndsTheRunAfterItsBound) {
  PutMemoryRows(kStateRunning);
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  Run().ShowWindow(true);
  Run().m_nIsRunningFailuresAllowed = 2;
  Run().StartWorker();
  Run().SetTimers();
  ASSERT_TRUE(Pump([&] { return dialog->Pages().result->IsShown(); }, 30000))
      << "the page waits for ever";
  EXPECT_FALSE(Run().TimersActive());
  EXPECT_FALSE(Run().IsShown());
  std::lock_guard<std::recursive_mutex> lock(Run().TestInfoList().Lock());
  EXPECT_EQ(Run().TestInfoList().at(0).State(), kStateRunning);
  EXPECT_EQ(Run().TestInfoList().at(0).TestInfoID(), 7);
}

// What the service writes for a test (paused, resumed, skipped) shows on the run page within
// one poll of the worker: from the write to the list's new state text takes at most one poll
// period and what the worker's passes take beyond it here, as measured while the page runs.
TEST_F(PagesTest, RunPage_FollowsTheServiceWithinOnePoll) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  };
  PutMemoryRows(kStateRunning);
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  Run().ShowWindow(true);
  // One pass of the worker, as long as it takes here.
  auto started = Clock::now();
  Run().UpdateTestInfoList();
  Run().TestSuiteIsRunning();
  Clock::duration pass = Clock::now() - started;
  constexpr int kStepMs = 20;  // how often the test looks

  Run().StartWorker();
  Run().SetTimers();
  ASSERT_TRUE(Pump([&] { return Run().List()->topLevelItem(0)->text(2) == "running"; }, 30000));
  // The end of the worker's next pass; the passes' overrun of their period is measured on the way.
  std::optional<Clock::time_point> last_poll;
  int last_polls = 0;
  auto next_poll = [&] {
    const int polls = Run().Polls();
    if (!Pump([&] { return Run().Polls() != polls; }, 30000))
      return false;
    const Clock::time_point now = Clock::now();
    // Only two passes in a row of the period tell how long beyond it one takes.
    if (last_poll && Run().Polls() == last_polls + 1)
      pass = std::max(pass, now - *last_poll - milliseconds(CTabTestRun::kPollMs));
    last_poll = now;
    last_polls = Run().Polls();
    return true;
  };
  ASSERT_TRUE(next_poll());
  // Each change is written right after a pass (the longest the page may take), and read by the
  // next pass of the period or by one asked for at once (as a button asks), which is drawn when
  // it has read it, not at a later tick of the page's timers.
  const struct {
    int state;
    const char* shown;
    bool poll_now;
  } steps[] = {{kStatePaused, "paused", false},  {kStateRunning, "running", true},
               {kStatePaused, "paused", true},   {kStateRunning, "running", false},
               {kStatePaused, "paused", true},   {kStateSkipped, "skipped", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shown);
    ASSERT_TRUE(next_poll());
    const auto written = Clock::now();
    PutMemoryRows(step.state);
    const auto write = Clock::now() - written;
    if (step.poll_now)
      Run().PollNow();
    ASSERT_TRUE(Pump([&] { return Run().List()->topLevelItem(0)->text(2) == step.shown; }, 30000));
    const auto lag = Clock::now() - written;
    // The pass that read the change may have taken longer than those before.
    pass = std::max<Clock::duration>(pass, milliseconds(Run().LastPassMs()));
    const auto bound = milliseconds((step.poll_now ? 0 : CTabTestRun::kPollMs) + 2 * kStepMs) +
                       3 * pass + write;
    EXPECT_LE(lag, bound) << (step.poll_now ? "asked for, " : "") << "shown " << ms(lag)
                          << " ms after the write; a pass takes "
                          << ms(pass) << " ms beyond its period, the write " << ms(write) << " ms";
  }
  SavePagePicture(Run().Window(), QStringLiteral("ENU"), QStringLiteral("run_skipped"));
  Run().StopWorker();
  Run().KillTimers();
}

// The state column says "skipped" for the user's skip only: a test the service ended itself
// (it ended unexpectedly, or could not be started) says so, in each language.
TEST_F(PagesTest, RunPage_SkippedIsTheUsersSkipOnly) {
  const struct {
    const char* action;
    const char* shown[2];
  } cases[] = {
      {"stopped", {"skipped", "übersprungen"}},
      {"The test program ended unexpectedly.", {"aborted", "unerwartet beendet"}},
      {"The test program could not be started. Dravik: Access was denied.",
       {"not started", "nicht gestartet"}},
  };
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  InstallIntoBin(OSTREL_BUNDLE_DEU, "Ostrel.DEU.rcc");
  const struct {
    const char* code;
    const char* locale;
    const char* memory;
  } languages[2] = {{"ENU", "en", "Memory"}, {"DEU", "de", "Arbeitsspeicher"}};
  for (int l = 0; l < 2; ++l) {
    ASSERT_TRUE(UseProgramLanguage(languages[l].code, languages[l].locale));
    // The program chooses its language before it builds its pages: so does the test.
    dialog = std::make_unique<CWinYORBDlg>();
    dialog->OnInitDialog();
    Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(1)},
                                 {"ToolName", Value::String("MemoryTest")},
                                 {"TestArea", Value::String(languages[l].memory)},
                                 {"Lang", Value::String(languages[l].code)},
                                 {"TestSuite", Value::String("WinYORB")},
                                 {"ConfigFile", Value::String("WinYORB_Level1.xml")},
                                 {"Selected", Value::Boolean(true)}});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(languages[l].code) + ": " + c.action);
      Put("CKWO_TestInfo", {{"ID", Value::Signed(7)},
                            {"ToolName", Value::String("MemoryTest")},
                            {"TestName", Value::String("MemTest")},
                            {"Action", Value::String(c.action)},
                            {"State", Value::Signed(kStateSkipped)},
                            {"Result", Value::Signed(2)}});
      ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
      ASSERT_EQ(Run().UpdateTestInfoList(), S_OK);
      Run().SyncTestInfoListWithGUI();
      const QString shown = Run().List()->topLevelItem(0)->text(2);
      EXPECT_EQ(shown.toStdString(), c.shown[l]);
      // A crash, a skip and a cancel of the run are told apart in each language: no state
      // reads as the cancel's words.
      for (unsigned cancel : {60097u, 60098u})
        EXPECT_FALSE(LoadText(cancel).contains(shown, Qt::CaseInsensitive))
            << shown.toStdString() << " in " << LoadText(cancel).toStdString();
      Run().ShowWindow(true);
      SavePagePicture(Run().Window(), QString::fromLatin1(languages[l].code),
                      QStringLiteral("run_state_%1").arg(&c - cases));
      Run().ShowWindow(false);
    }
  }
  ::unsetenv("LANGUAGE");
  CCKovoLang::Reset();
  Program().language = QStringLiteral("ENU");
}

// A tool that the installation's ToolInfo.xml does not describe has no test area: the list and
// the details name its row by the tool's name, which its rows carry.
TEST_F(PagesTest, RunPage_ToolWithoutTestAreaIsNamedByItsTool) {
  Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(1)},
                               {"ToolName", Value::String("NoSuchTool")},
                               {"Lang", Value::String("ENU")},
                               {"TestSuite", Value::String("WinYORB")},
                               {"ConfigFile", Value::String("WinYORB_Level1.xml")},
                               {"Selected", Value::Boolean(true)}});
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  EXPECT_EQ(Run().List()->topLevelItem(0)->text(0).toStdString(), "NoSuchTool") << "waiting";
  Put("CKWO_TestInfo", {{"ID", Value::Signed(7)},
                        {"ToolName", Value::String("NoSuchTool")},
                        {"TestName", Value::String("NoSuchTool")},
                        {"Action", Value::String("The test program could not be started. The tool "
                                                 "\"NoSuchTool\" is not described in ToolInfo.xml.")},
                        {"State", Value::Signed(kStateSkipped)},
                        {"Result", Value::Signed(2)}});
  ASSERT_EQ(Run().UpdateTestInfoList(), S_OK);
  Run().SyncTestInfoListWithGUI();
  Run().SyncTestDetailsWithGUI(0);
  EXPECT_EQ(Run().List()->topLevelItem(0)->text(0).toStdString(), "NoSuchTool");
  EXPECT_EQ(Run().List()->topLevelItem(0)->text(2).toStdString(), "not started");
  EXPECT_EQ(Run().ValueText(622).toStdString(), "NoSuchTool");
  Run().ShowWindow(true);
  SavePagePicture(Run().Window(), QStringLiteral("ENU"), QStringLiteral("run_tool_not_described"));
  Run().ShowWindow(false);
}

// The pause button offers what the service says of the row, whatever was pressed before: a
// request that failed leaves nothing pending, and a test paused or resumed by another client
// turns the button with it.
TEST_F(PagesTest, RunPage_PauseButtonFollowsTheService) {
  PutMemoryRows(kStateRunning);
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  Run().ShowWindow(true);
  auto poll = [&] {
    ASSERT_EQ(Run().UpdateTestInfoList(), S_OK);
    Run().SyncTestInfoListWithGUI();
  };
  poll();
  ASSERT_TRUE(Run().PauseButton()->isEnabled());
  ASSERT_EQ(Run().PauseButton()->Title(), "Pause");
  // No suite runs here: the pause request fails.
  Run().OnBnClickedBpause();
  EXPECT_FALSE(Run().Paused());
  EXPECT_EQ(Run().PauseButton()->Title(), "Pause");
  EXPECT_TRUE(Run().PauseButton()->isEnabled()) << "a failed request leaves a dead button";
  EXPECT_TRUE(Run().SkipButton()->isEnabled());
  const struct {
    int state;
    const char* title;
    bool paused;
  } steps[] = {{kStatePaused, "Continue", true}, {kStateRunning, "Pause", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.title);
    PutMemoryRows(step.state);
    poll();
    EXPECT_EQ(Run().Paused(), step.paused);
    EXPECT_EQ(Run().PauseButton()->Title(), step.title);
    EXPECT_TRUE(Run().PauseButton()->isEnabled());
  }
}

TEST_F(PagesTest, NewLoad_EndsTheLastWorkerFirstAndStartsUnpaused) {
  // The page shows the test paused, as the service says it is.
  PutMemoryRows(kStatePaused);
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  ASSERT_EQ(Run().UpdateTestInfoList(), S_OK);
  Run().SyncTestInfoListWithGUI();
  Run().StartWorker();
  ASSERT_TRUE(Run().WorkerRunning());
  EXPECT_TRUE(Run().Paused());
  dialog->Pages().result->m_bCanceled = true;
  ASSERT_EQ(Run().Load(QStringLiteral("WinYORB_Level1.xml")), S_OK);
  EXPECT_FALSE(Run().WorkerRunning()) << "two workers on one list";
  EXPECT_FALSE(Run().Paused());
  EXPECT_EQ(Run().PauseButton()->Title(), "Pause");
  EXPECT_FALSE(dialog->Pages().result->m_bCanceled);
}

TEST_F(PagesTest, RunningItems_TheMostRecentlyStartedRowButNeverRowZero) {
  struct Step {
    int number, state;
    const char* items;
    int last;
  };
  const Step steps[] = {
      {0, kStateRunning, "\u00b00\u00b0", 0},
      {2, kStateRunning, "\u00b02\u00b0\u00b00\u00b0", 2},
      {5, kStateRunning, "\u00b05\u00b0\u00b02\u00b0\u00b00\u00b0", 5},
      {5, kStateRunning, "\u00b05\u00b0\u00b02\u00b0\u00b00\u00b0", 5},
      {5, kStateFinished, "\u00b02\u00b0\u00b00\u00b0", 2},
      {2, kStatePaused, "\u00b00\u00b0", 0},
  };
  for (const Step& step : steps) {
    Run().CheckRunningItems(step.number, step.state);
    EXPECT_EQ(Run().RunningItems(), QString::fromUtf8(step.items)) << step.number;
    EXPECT_EQ(Run().GetLastRunningItem(), step.last) << step.number;
  }
}

TEST_F(PagesTest, WaitingPage_MovesItsSignAndKeysNeverCloseIt) {
  TabWaiting& waiting = *dialog->Pages().waiting;
  // The sign's order: up to the last bitmap and back again.
  TabWaiting sign;
  std::vector<int> order;
  for (int i = 0; i < 16; ++i)
    order.push_back(sign.ChangeActiveSign());
  EXPECT_EQ(order, (std::vector<int>{343, 344, 345, 346, 347, 348, 349, 348, 347, 346, 345, 344,
                                     343, 342, 343, 344}));

  waiting.ShowWaiting(QStringLiteral("   The tests are being prepared and started"),
                      QStringLiteral("Please wait."));
  waiting.ShowWindow(true);
  ASSERT_TRUE(waiting.IsShown());
  EXPECT_TRUE(waiting.ActivityRunning());
  ASSERT_TRUE(Pump([&] { return waiting.SignsShown() >= 3; }, 10000)) << "the sign stands still";
  EXPECT_GE(waiting.ShownSign(), 342);
  EXPECT_LE(waiting.ShownSign(), 349);
  EXPECT_EQ(waiting.Window()->windowTitle(), "Please wait...");

  QImage image = waiting.Window()->grab().toImage();
  QDir folder(QStringLiteral(OSTREL_SCREENSHOT_DIR "/ostrel"));
  folder.mkpath(QStringLiteral("."));
  image.save(folder.filePath(QStringLiteral("waiting.png")));
  EXPECT_TRUE(NotBlank(image));

  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return})
    QTest::keyClick(waiting.Window(), key);
  EXPECT_TRUE(waiting.IsShown()) << "a key closed the waiting page";

  waiting.Window()->close();
  EXPECT_FALSE(waiting.IsShown());
  EXPECT_FALSE(waiting.ActivityRunning());
  const int shown = waiting.SignsShown();
  QTest::qWait(400);
  EXPECT_EQ(waiting.SignsShown(), shown) << "the sign moves on a hidden page";
}


// While a call waits on another process (as Start waits on the service), the waiting page draws
// at once and its sign moves: the window thread paints and serves its timers meanwhile.
TEST_F(PagesTest, WaitingPage_DrawsWhileACallWaits) {
  TabWaiting& waiting = *dialog->Pages().waiting;
  waiting.ShowWaiting(QStringLiteral("   The tests are being prepared and started"),
                      QStringLiteral("Please wait."));
  waiting.ShowWindow(true);
  ASSERT_TRUE(waiting.IsShown());
  std::atomic<int> paints{0};
  std::atomic<int> signs{0};
  std::atomic<bool> calling{false};
  struct Counter : QObject {
    QWidget* window;
    std::atomic<int>* paints;
    std::atomic<bool>* calling;
    bool eventFilter(QObject* object, QEvent* event) override {
      auto* widget = qobject_cast<QWidget*>(object);
      if (event->type() == QEvent::Paint && *calling && widget != nullptr &&
          (widget == window || window->isAncestorOf(widget)))
        ++*paints;
      return false;
    }
  } counter;
  counter.window = waiting.Window();
  counter.paints = &paints;
  counter.calling = &calling;
  qApp->installEventFilter(&counter);
  const int signs_before = waiting.SignsShown();
  QTimer look;
  QImage picture;
  QObject::connect(&look, &QTimer::timeout, &look, [&] {
    signs = waiting.SignsShown() - signs_before;
    if (paints > 0 && picture.isNull())
      picture = waiting.Window()->grab().toImage();
  });
  look.start(20);
  // The call: it returns once it saw the page drawn and its sign moved twice, or after its bound.
  const bool seen = RunBesideWindow([&] {
    calling = true;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(paints > 0 && signs >= 2) && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return paints > 0 && signs >= 2;
  });
  qApp->removeEventFilter(&counter);
  EXPECT_TRUE(seen) << "while the call waited the page was drawn " << paints.load()
                    << " times and its sign moved " << signs.load() << " times";
  ASSERT_FALSE(picture.isNull());
  QDir folder(QStringLiteral(OSTREL_SCREENSHOT_DIR "/ostrel"));
  folder.mkpath(QStringLiteral("."));
  picture.save(folder.filePath(QStringLiteral("waiting_while_a_call_waits.png")));
  EXPECT_TRUE(NotBlank(picture));
}

}  // namespace
}  // namespace ostrel::testing
