// The pages of the main dialog and their places. The test selection, waiting, test run and
// result pages and the computer details report come with the test run of the program; until
// then they are placeholders with the operations the navigation bar calls, each saying so on
// its page.
#pragma once

#include <QLabel>
#include <QString>

#include <memory>

#include "ostrel/CPage.h"
#include "ostrel/CTabResult.h"

namespace ostrel {

class CWinYORBDlg;
class CTabNavigation;
class TabHome;

// Placeholder of the suite selection page (template 103).
class TabTestSelection : public CPage {
 public:
  // Loads the suite file's configuration and the help texts; bSelectAll selects every test.
  void LoadConfigAndHelp(const QString& suite_file, const QString& suite_name, bool load_help,
                         bool select_all);
  // The start command: starts the selected tests of the suite.
  void OnBnClickedBstart();
  // The "Last result" command.
  void OnBnClickedBlastresult();
  void SaveConfig();

  bool m_bVisible = false;
  QString m_sSuiteFile;
  QString m_sSuiteName;
  bool m_bSelectAll = false;
  int m_nStarts = 0;
  int m_nLastResults = 0;
  int m_nSaves = 0;

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override { m_label = nullptr; }

 private:
  QLabel* m_label = nullptr;
};

// Placeholder of the test run page (template 107).
class CTabTestRun : public CPage {
 public:
  // Cancels a running suite.
  void OnBnClickedBcancel();
  int m_nCancels = 0;

 protected:
  void Build(QWidget* window) override;
};

// The waiting page (template 100): an owned window with a headline and a message.
class TabWaiting : public CPage {
 public:
  void ShowWaiting(const QString& headline, const QString& message);
  QString Headline() const { return m_headline; }
  // Until the activity sign comes, the wait for its thread ends at once.
  void WaitForActivityEnd() {}

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override;
  QWidget* MakeWindow(QWidget* parent) override;

 private:
  QString m_headline;
  QLabel* m_headlineLabel = nullptr;
  QLabel* m_messageLabel = nullptr;
};

// Places of the pages in dialog units: x, y, width, height.
struct PagePlace {
  int x, y, width, height;
};
inline constexpr PagePlace kNavigationPlace{7, 7, 80, 286};
inline constexpr PagePlace kBrowserPagePlace{93, 7, 400, 286};  // home, test selection
inline constexpr PagePlace kRunPagePlace{93, 7, 401, 287};      // test run, result
inline constexpr PagePlace kWaitingPlace{100, 100, 301, 62};

// The page objects of the program, hosted by the main dialog.
struct PageSet {
  CWinYORBDlg* dialog = nullptr;
  std::unique_ptr<CTabNavigation> navigation;
  std::unique_ptr<CTabTestRun> test_run;
  std::unique_ptr<CTabResult> result;
  std::unique_ptr<TabHome> home;
  std::unique_ptr<TabTestSelection> test_selection;
  std::unique_ptr<TabWaiting> waiting;

  PageSet();
  ~PageSet();
};

}  // namespace ostrel
