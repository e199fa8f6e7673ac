// The pages of the main dialog and their places. The result page and the computer details
// report are placeholders with the operations the other pages call, each saying so on its page.
#pragma once

#include <QLabel>
#include <QString>

#include <memory>

#include "ostrel/CPage.h"
#include "ostrel/TabTestRun.h"
#include "ostrel/TabTestSelection.h"
#include "ostrel/TabWaiting.h"
#include "platform/error.h"
#include "platform/types.h"

namespace ostrel {

class CWinYORBDlg;
class CTabNavigation;
class TabHome;

// The result page (template 109), a placeholder until it comes: the operations the selection
// and run pages call. A load reads the last run's rows and says how many there are.
class CTabResult : public CPage {
 public:
  // Reads the rows of the last run; S_OK, or the failure of the read.
  HRESULT Load();
  // Whether CKWO_TestInfo has at least one instance.
  static bool LastResultsAvailable();
  // The small close button 650 back to its normal state.
  void ReleaseCloseButton() {}

  bool m_bCanceled = false;
  bool m_bLoaded = false;

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override { m_label = nullptr; }

 private:
  QLabel* m_label = nullptr;
};

// Placeholder of the computer details report: the page it shows.
class CInventory {
 public:
  // The report's file name; bReload collects it anew.
  static QString LoadInventory(bool bReload);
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
