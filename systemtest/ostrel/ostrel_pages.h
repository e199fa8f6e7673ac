// What the tests of Ostrel's pages through a real suite share: the whole suite installed in a
// machine of its own with the test handler service started, Ostrel's dialog on the offscreen
// platform without a browser or message boxes, and the readings of its pages.
#pragma once

#include <QLabel>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cclib/CCWMIAccess.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/PageSupport.h"
#include "ostrel/Program.h"
#include "ostrel/TabHome.h"
#include "platform/wmi_testing.h"
#include "systemtest/SuiteMachine.h"

namespace ostrel_test {

// A browser that only remembers where it was sent.
class QuietBrowser : public ostrel::BrowserHost {
 public:
  explicit QuietBrowser(QWidget* parent) : m_widget(new QLabel(parent)) {}
  QWidget* Widget() override { return m_widget; }
  void Navigate(const QUrl& url) override;
  QUrl CurrentUrl() const override { return m_url; }

 private:
  QLabel* m_widget;
  QUrl m_url;
};

// Message boxes that are answered "no" and remembered.
class Boxes : public ostrel::MessagePresenter {
 public:
  bool Show(Kind, const QString& text, const QString&, QWidget*) override {
    texts.push_back(text);
    return false;
  }
  std::vector<QString> texts;
};

// Serves the event loop until `done` holds; false at the bound.
bool Pump(const std::function<bool()>& done, int milliseconds);

// A page's picture in the build tree; true when it shows more than one colour.
bool SaveScreenshot(QWidget* window, const char* name);

class OstrelPagesTest : public systemtest::SuiteMachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  ostrel::PageSet& Pages() { return dialog->Pages(); }
  ostrel::TabTestSelection& Selection() { return *Pages().test_selection; }
  ostrel::CTabTestRun& Run() { return *Pages().test_run; }

  // The quick test's selection page with only the memory test checked.
  void ChooseOnlyTheMemoryTest();
  // The quick test's selection page with the tools checked whose descriptions hold one of
  // `descriptions`, each of them one tool.
  void ChooseTests(const std::vector<std::string>& descriptions);
  // The quick test's selection page with every test checked, started with its own button.
  void StartTheWholeQuickSuite();
  // The Selected value of each tool in WMI, by description's first word.
  std::map<std::string, std::string> StoredSelection();
  // A row of a tool whose program could not be started (this machine does not have it).
  static bool NotStarted(const platform::testing::InstanceRow& row);
  // The state of the run page's row of the memory test, -1 while there is none.
  int MemoryRowState();
  std::string PowerLog() const;
  // A method of the suite's configuration called as another client of root\QEVV1 calls it,
  // with the quick suite's file and name when `with_suite`.
  static HRESULT CallSuite(const char* method, bool with_suite, OutParameterMap* out);
  // The texts of the result page's rows in the group of that heading, each with its first line.
  std::vector<std::string> ResultRows(unsigned group_text);
  // The result page of a run that found no error: no result code line, no helpdesk.
  void ExpectNoHelpdesk();

  std::shared_ptr<Boxes> boxes = std::make_shared<Boxes>();
  std::unique_ptr<ostrel::CWinYORBDlg> dialog;
};

}  // namespace ostrel_test
