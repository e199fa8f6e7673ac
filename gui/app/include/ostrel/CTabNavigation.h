// The navigation bar (template 108): four hover buttons for the getting started page, the quick
// and the extended test and the computer details report; the program's key map; the manual,
// the support web site and the once-per-run update check.
#pragma once

#include <QTimer>
#include <QWidget>

#include "gui/controls/CCHoverButton.h"
#include "gui/controls/CCImageStatic.h"
#include "ostrel/COnlineUpdate.h"

namespace ostrel {

struct PageSet;

inline constexpr int kVkBack = 8;
inline constexpr int kVkTab = 9;
inline constexpr int kVkReturn = 13;
inline constexpr int kVkEscape = 27;
inline constexpr int kVkB = 0x42;
inline constexpr int kVkF1 = 0x70;
inline constexpr int kVkF2 = 0x71;
inline constexpr int kVkF3 = 0x72;
inline constexpr int kVkF4 = 0x73;
inline constexpr int kVkF5 = 0x74;

// Page numbers of RefreshButtons.
inline constexpr int kPageHome = 1;
inline constexpr int kPageQuickTest = 2;
inline constexpr int kPageExtendedTest = 3;
inline constexpr int kPageComputerDetails = 4;

class CTabNavigation : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kUpdateTimerId = 30;
  static constexpr int kUpdateTimerMs = 1000;

  CTabNavigation(PageSet& pages, QWidget* parent);

  void OnBnClickedBhome();
  void OnBnClickedBquicktest();
  void OnBnClickedBfulltest();
  void OnBnDoubleclickedBquicktest();
  void OnBnDoubleclickedBfulltest();
  void OnBnClickedBinventory();
  void RefreshButtons(int page);
  void PressHome();
  void PressQuickTest();
  void PressExtendedTest();
  void PressComputerDetails(bool bReload);
  int TranslateKey(int key);
  // A key-down posted to the bar: translated through the key map from the event loop.
  void PostKey(int key);
  void OpenManual();
  void OpenSupportWebsite();
  void BackToResult();
  void OnlineUpdate();

  gui::controls::CCHoverButton& m_btnHome() { return m_buttons[0]; }
  gui::controls::CCHoverButton& m_btnQuickTest() { return m_buttons[1]; }
  gui::controls::CCHoverButton& m_btnExtendedTest() { return m_buttons[2]; }
  gui::controls::CCHoverButton& m_btnComputerDetails() { return m_buttons[3]; }
  QTimer& UpdateTimer() { return m_updateTimer; }
  COnlineUpdate& Updater() { return m_updater; }

  bool m_bUpdateChecked = false;
  int m_nUpdateState = 0;
  bool m_bReloadInventory = true;
  int m_nCurrentPage = 0;

 private:
  void Press(gui::controls::CCHoverButton& button);
  void DestroyTestSelection();
  void DestroyHome();
  void ShowWaitingPage(unsigned headline, unsigned message);
  void StartTest(int level, const char* suite_name, int page);
  void OpenTestSelection(int level, const char* suite_name, int page, unsigned headline);

  PageSet& m_pages;
  gui::controls::CCHoverButton m_buttons[4];
  gui::controls::CCImageStatic m_imgLogo;
  QTimer m_updateTimer;
  COnlineUpdate m_updater;
};

}  // namespace ostrel
