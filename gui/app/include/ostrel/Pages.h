// The pages of the main dialog and their places.
#pragma once

#include <QLabel>
#include <QString>

#include <memory>

#include "ostrel/CPage.h"
#include "ostrel/CTabResult.h"
#include "ostrel/TabTestRun.h"
#include "ostrel/TabTestSelection.h"
#include "ostrel/TabWaiting.h"
#include "platform/error.h"
#include "platform/types.h"

namespace ostrel {

class CWinYORBDlg;
class CTabNavigation;
class TabHome;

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
