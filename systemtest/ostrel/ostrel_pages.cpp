// What the tests of Ostrel's pages through a real suite share (ostrel_pages.h).
#include "ostrel_pages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <fstream>
#include <iterator>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "cclib/CCWMIAccess.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CTabResult.h"
#include "ostrel/CWinYORBApp.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabTestRun.h"
#include "ostrel/TabTestSelection.h"

namespace ostrel_test {

using namespace ostrel;

void QuietBrowser::Navigate(const QUrl& url) {
  // The whole address is kept for CurrentUrl(), while the label shows only the last part of its
  // path, so "/help/start.html" shows as "start.html".
  m_url = url;
  m_widget->setText(url.fileName());
}

// The condition is tested before the clock, so one that already holds succeeds even with a bound
// of 0, and one that comes true during the last wait still counts.
bool Pump(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // qWait keeps handling Qt events, which a plain sleep would not; the dialog's timers and
    // clicks go on working between two looks at the condition.
    QTest::qWait(50);
  }
  return true;
}

bool SaveScreenshot(QWidget* window, const char* name) {
  QDir folder(QStringLiteral(OSTREL_SCREENSHOT_DIR "/ostrel"));
  folder.mkpath(QStringLiteral("."));
  QImage image = window->grab().toImage();
  image.save(folder.filePath(QString::fromLatin1(name) + ".png"));
  // Every third pixel in each direction is compared with the top left one. The picture is already
  // saved by then, so a blank page leaves its file too.
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      if (image.pixel(x, y) != image.pixel(0, 0))
        return true;
    }
  }
  return false;
}

void OstrelPagesTest::SetUp() {
  // A fatal failure in the base only returns from the base's SetUp; without this check the steps
  // below would go on with a half-made machine.
  ASSERT_NO_FATAL_FAILURE(SuiteMachineTest::SetUp());
  ::setenv("WENDREL_POWER_RECORD", (machine_root() / "power.log").c_str(), 1);
  ::setenv("WENDREL_SHELL_RECORD", (machine_root() / "shell.log").c_str(), 1);
  InitProgramResources();
  Program().module_folder = QString::fromStdString((install() / "Bin").string());
  Program().install_root = QString::fromStdString(install().string());
  Program().language = QStringLiteral("ENU");
  Program().messages = boxes;
  CommandLine().Reset();
  CommandLine().m_bNoUpdate = 1;
  // Set before the dialog is made, as are the program's folders, language and message boxes, so
  // that its pages are built with them.
  TabHome::SetBrowserFactory(
      [](QWidget* parent) { return std::make_unique<QuietBrowser>(parent); });
  ASSERT_TRUE(StartService());
  dialog = std::make_unique<CWinYORBDlg>();
  dialog->OnInitDialog();
}

void OstrelPagesTest::TearDown() {
  // The dialog goes first, while the message presenter, the environment and the machine it was
  // made with are still in place.
  dialog.reset();
  TabHome::SetBrowserFactory({});
  Program().messages = std::make_shared<MessagePresenter>();
  ::unsetenv("WENDREL_POWER_RECORD");
  ::unsetenv("WENDREL_SHELL_RECORD");
  SuiteMachineTest::TearDown();
}

void OstrelPagesTest::ChooseOnlyTheMemoryTest() {
  ChooseTests({"physical memory"});
}

void OstrelPagesTest::ChooseTests(const std::vector<std::string>& descriptions) {
  Pages().navigation->PressQuickTest();
  ASSERT_TRUE(Selection().m_bCreated);
  QTreeWidget* list = Selection().List();
  ASSERT_NE(list, nullptr);
  const std::size_t tools = StoredSelection().size();
  ASSERT_GT(tools, 1u);
  ASSERT_EQ(static_cast<std::size_t>(list->topLevelItemCount()), tools)
      << "the quick suite's tools";
  std::size_t chosen = 0;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    bool wanted = false;
    for (const std::string& words : descriptions)
      wanted = wanted || item->text(3).contains(QString::fromStdString(words));
    // Rows that are not wanted are unchecked explicitly, so the choice does not depend on what was
    // checked before.
    item->setCheckState(0, wanted ? Qt::Checked : Qt::Unchecked);
    chosen += wanted ? 1 : 0;
  }
  // For two descriptions exactly two rows must be checked: a text that matches no row, or one that
  // matches several, changes the count.
  ASSERT_EQ(chosen, descriptions.size()) << "a tool to choose is not in the list";
}

void OstrelPagesTest::StartTheWholeQuickSuite() {
  QTest::mouseClick(&Pages().navigation->m_btnQuickTest(), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(Selection().m_bCreated);
  QTreeWidget* list = Selection().List();
  ASSERT_NE(list, nullptr);
  ASSERT_GT(list->topLevelItemCount(), 0) << "the quick suite's tools";
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    list->topLevelItem(i)->setCheckState(0, Qt::Checked);
  QTest::mouseClick(Selection().StartButton(), Qt::LeftButton, {}, QPoint(5, 5));
  // The message is only evaluated when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(boxes->texts.empty()) << boxes->texts.front().toStdString();
  ASSERT_TRUE(Run().IsShown());
}

// The key is the row's ToolName. Rows of other configuration files or languages are passed over,
// and ChooseTests takes the map's size as the number of rows the page must list.
std::map<std::string, std::string> OstrelPagesTest::StoredSelection() {
  std::map<std::string, std::string> selected;
  for (const auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKWO_TestSuiteConfig")) {
    if (row.at("ConfigFile") == "WinYORB_Level1.xml" && row.at("Lang") == "ENU")
      selected[row.at("ToolName")] = row.at("Selected");
  }
  return selected;
}

// State 5 with Result 2 also fits a test that was started and then killed; only the beginning of
// the Action text tells the two apart.
bool OstrelPagesTest::NotStarted(const platform::testing::InstanceRow& row) {
  return row.at("State") == "5" && row.at("Result") == "2" &&
         row.at("Action").rfind("The test program could not be started.", 0) == 0;
}

int OstrelPagesTest::MemoryRowState() {
  // Held until the state has been read, so that the row found cannot be changed meanwhile by
  // another holder of this lock.
  std::lock_guard<std::recursive_mutex> lock(Run().TestInfoList().Lock());
  CTestInfo* row = Run().TestInfoList().SearchElementByToolName(QStringLiteral("MemoryTest"));
  return row != nullptr ? row->State() : -1;
}

// A file that does not exist reads as an empty string.
std::string OstrelPagesTest::PowerLog() const {
  std::ifstream in(machine_root() / "power.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> OstrelPagesTest::ResultRows(unsigned group_text) {
  std::vector<std::string> out;
  QTreeWidget* tree = Pages().result->Tree();
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* group = tree->topLevelItem(i);
    if (group->text(0) != LoadText(group_text))
      continue;
    for (int j = 0; j < group->childCount(); ++j) {
      QTreeWidgetItem* row = group->child(j);
      // A row with children gives "Memory | The test program ended unexpectedly.", one without
      // gives just "Processor". A heading that is not in the tree gives an empty list.
      out.push_back(row->text(0).toStdString() +
                    (row->childCount() > 0 ? " | " + row->child(0)->text(0).toStdString() : ""));
    }
  }
  return out;
}

void OstrelPagesTest::ExpectNoHelpdesk() {
  CTabResult& result = *Pages().result;
  EXPECT_FALSE(result.m_bYorbCodeShown) << "a result code line";
  // isVisibleTo asks whether the link would show if the page's window were shown, so the answer
  // does not depend on the window being on screen.
  EXPECT_FALSE(result.HelpdeskLink()->isVisibleTo(result.Window())) << "the helpdesk link";
  EXPECT_NE(result.Hint()->GetText().toStdString(), LoadText(60104).toStdString());
  EXPECT_NE(result.Headline()->GetText().toStdString(), LoadText(60116).toStdString());
  EXPECT_TRUE(ResultRows(60107).empty()) << "a problem entry";
}

HRESULT OstrelPagesTest::CallSuite(const char* method, bool with_suite, OutParameterMap* out) {
  // Declared before the WMI access and so destroyed after it: the apartment outlasts the
  // connection made in it.
  ScopedComApartment com;
  CCWMIAccess access(CCLibRevision::kNewer);
  HRESULT hr = access.ConnectToNamespace("root\\QEVV1");
  if (SUCCEEDED(hr) && with_suite) {
    // The 2 is the number of method parameters that follow; the call without a suite passes 0. If
    // connecting failed, neither branch runs and that error is returned.
    hr = access.ExecuteMethod(
        "CKWO_TestSuiteConfig", method, out, 2,
        MethodParameter("ConfigFile", platform::com::ComVariant(std::wstring(L"WinYORB_Level1.xml"))),
        MethodParameter("TestSuite", platform::com::ComVariant(std::wstring(L"WinYORB"))));
  } else if (SUCCEEDED(hr)) {
    hr = access.ExecuteMethod("CKWO_TestSuiteConfig", method, out, 0);
  }
  return hr;
}

}  // namespace ostrel_test
