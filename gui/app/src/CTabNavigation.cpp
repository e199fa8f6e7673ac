/*
 * Runs the navigation column: four buttons and a logo, with the handlers that switch the pages
 * held in the shared PageSet. Clicks, keys and the Press methods end in the same handlers, which
 * mark the current button, create and load the wanted page, and then hide or destroy the others.
 * Slow steps are covered by the waiting page. Opening the home page also starts a timer that leads
 * to a single online update check, unless the command line forbids it.
 */
#include "ostrel/CTabNavigation.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <cstdio>

#include "gui/controls/DialogUnits.h"
#include "gui/controls/Resources.h"
#include "handlers/HandlerSupport.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CInventory.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/Pages.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/ShellStart.h"
#include "ostrel/TabHome.h"
#include "ostrel/WindowThread.h"

namespace ostrel {

namespace {

// The title is a text id and the other numbers become bitmap names. The selected number comes
// before the hovered one, so the first row reads 300 normal, 302 selected, 301 hovered, 303
// disabled.
struct ButtonSpec {
  unsigned title;
  int normal, selected, hovered, disabled;
};
// From top to bottom: getting started, quick test, extended test, computer details.
constexpr ButtonSpec kButtons[] = {
    {60231, 300, 302, 301, 303},
    {60221, 304, 306, 305, 307},
    {60222, 312, 314, 313, 315},
    {60223, 308, 310, 309, 311},
};

// Page places are kept in dialog units and converted with the dialog font, so positions and sizes
// follow that font.
QRect Place(const PagePlace& place) {
  gui::controls::DialogUnits units(gui::controls::DialogUnits::DialogFont());
  return units.Rect(place.x, place.y, place.width, place.height);
}

// Logs the entry when constructed and the exit when destroyed, so handlers with an early return
// still log both.
class Trace {
 public:
  explicit Trace(const char* function) : m_trace(5, function) { m_trace.Enter("%s", ""); }
  ~Trace() { m_trace.Leave("%s", ""); }

 private:
  handlers::CMethodTrace m_trace;
};

}  // namespace

CTabNavigation::CTabNavigation(PageSet& pages, QWidget* parent) : QWidget(parent), m_pages(pages) {
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Qt::white);
  colours.setColor(QPalette::Base, QColor(236, 243, 245));
  setPalette(colours);
  setGeometry(Place(kNavigationPlace));

  // Buttons are stacked with a gap of 8: with a height of 60 they would start at 8, 76, 144 and
  // 212.
  int y = 8;
  for (int i = 0; i < 4; ++i) {
    gui::controls::CCHoverButton& button = m_buttons[i];
    button.setParent(this);
    gui::controls::CCHoverButton::Bitmaps bitmaps;
    bitmaps.up = QString::number(kButtons[i].normal);
    bitmaps.down = QString::number(kButtons[i].selected);
    bitmaps.hover = QString::number(kButtons[i].hovered);
    bitmaps.disabled = QString::number(kButtons[i].disabled);
    // QRect counts both corner points as inside, so this rectangle is 106 wide and 25 high.
    button.LoadBitmaps(bitmaps, QRect(QPoint(0, 51), QPoint(105, 75)), LoadText(kButtons[i].title),
                       105, true);
    button.SizeToContent();
    button.move((width() - button.width()) / 2, y);
    y += button.height() + 8;
  }
  // These ids follow the order of the button array, which is why 602 comes last: it belongs to
  // computer details.
  const int ids[] = {601, 604, 605, 602};
  for (int i = 0; i < 4; ++i)
    m_buttons[i].setObjectName(QString::number(ids[i]));
  connect(&m_btnHome(), &QAbstractButton::clicked, this, [this] { OnBnClickedBhome(); });
  connect(&m_btnQuickTest(), &QAbstractButton::clicked, this, [this] { OnBnClickedBquicktest(); });
  connect(&m_btnExtendedTest(), &QAbstractButton::clicked, this,
          [this] { OnBnClickedBfulltest(); });
  connect(&m_btnComputerDetails(), &QAbstractButton::clicked, this,
          [this] { OnBnClickedBinventory(); });
  connect(&m_btnQuickTest(), &gui::controls::CCHoverButton::doubleClicked, this,
          [this] { OnBnDoubleclickedBquicktest(); });
  connect(&m_btnExtendedTest(), &gui::controls::CCHoverButton::doubleClicked, this,
          [this] { OnBnDoubleclickedBfulltest(); });

  m_imgLogo.setParent(this);
  m_imgLogo.setObjectName(QStringLiteral("640"));
  m_imgLogo.setPixmap(gui::controls::LoadBitmapResource(200));
  m_imgLogo.adjustSize();
  m_imgLogo.move((width() - m_imgLogo.width()) / 2, height() - m_imgLogo.height() - 8);
  m_imgLogo.SetLink(true);
  connect(&m_imgLogo, &gui::controls::CCImageStatic::clicked, this,
          [this] { OpenSupportWebsite(); });

  m_updateTimer.setInterval(kUpdateTimerMs);
  m_updateTimer.setObjectName(QString::number(kUpdateTimerId));
  connect(&m_updateTimer, &QTimer::timeout, this, [this] {
    // Not while the program waits for another call: the check shows a waiting page of its own.
    if (WindowThreadWaiting())
      return;
    m_updateTimer.stop();
    OnlineUpdate();
  });
  m_nCurrentPage = kPageHome;
}

// Changes the button's state and look only; the caller has to run the page's handler afterwards. A
// button that is already selected is left as it is.
void CTabNavigation::Press(gui::controls::CCHoverButton& button) {
  if (button.State() != gui::controls::CCHoverButton::kSelected) {
    button.SetState(gui::controls::CCHoverButton::kSelected);
    button.setEnabled(true);
    button.SetPushed(true);
    button.RedrawNow();
  }
}

void CTabNavigation::PressHome() {
  Press(m_btnHome());
  OnBnClickedBhome();
}

void CTabNavigation::PressQuickTest() {
  Press(m_btnQuickTest());
  OnBnClickedBquicktest();
}

void CTabNavigation::PressExtendedTest() {
  Press(m_btnExtendedTest());
  OnBnClickedBfulltest();
}

void CTabNavigation::PressComputerDetails(bool bReload) {
  Press(m_btnComputerDetails());
  // The handler takes no argument, so the wish to reload travels in this member. It is cleared
  // afterwards so that a later plain click doesn't reload.
  m_bReloadInventory = bReload;
  OnBnClickedBinventory();
  m_bReloadInventory = false;
}

// Records the current page and sets the other buttons back to normal. The page's own button isn't
// touched here, so it must already be selected by the click or by Press.
void CTabNavigation::RefreshButtons(int page) {
  Trace trace("CTabNavigation::RefreshButtons");
  m_nCurrentPage = page;
  // A page without a button of its own is recorded, but the buttons keep their state.
  if (page < kPageHome || page > kPageComputerDetails)
    return;
  // Button order by page: getting started, quick, extended, computer details.
  for (int i = 0; i < 4; ++i) {
    // Pages count from one and buttons from zero: for page 2, the button at index 1 is skipped and
    // 0, 2 and 3 are reset.
    if (i == page - 1)
      continue;
    gui::controls::CCHoverButton& button = m_buttons[i];
    if (button.State() != gui::controls::CCHoverButton::kNormal) {
      button.SetState(gui::controls::CCHoverButton::kNormal);
      button.setEnabled(true);
      button.SetPushed(false);
      button.RedrawNow();
    }
  }
}

void CTabNavigation::DestroyTestSelection() {
  TabTestSelection& selection = *m_pages.test_selection;
  if (selection.m_bCreated) {
    // This flag is separate from the widget's own visibility; TestSelectionShown reads it to
    // decide whether keys reach the page.
    selection.m_bVisible = false;
    selection.ShowWindow(false);
  }
  selection.DestroyWindow();
}

void CTabNavigation::DestroyHome() {
  m_pages.home->DestroyWindow();
}

void CTabNavigation::ShowWaitingPage(unsigned headline, unsigned message) {
  m_pages.waiting->ShowWaiting(LoadText(headline), LoadText(message));
  m_pages.waiting->ShowWindow(true);
}

// The home page is shown before the others are hidden or destroyed.
void CTabNavigation::OnBnClickedBhome() {
  Trace trace("CTabNavigation::OnBnClickedBhome");
  RefreshButtons(kPageHome);
  TabHome& home = *m_pages.home;
  if (!home.m_bCreated)
    home.Create(m_pages.dialog, Place(kBrowserPagePlace));
  home.LoadExplorer(QStringLiteral("HTML/GettingStarted"), QString(), true, false);
  home.ShowWindow(true);
  DestroyTestSelection();
  m_pages.test_run->ShowWindow(false);
  m_pages.result->ShowWindow(false);
  m_pages.waiting->ShowWindow(false);
  // Starting a running timer begins its interval anew, so coming back here puts off a pending
  // check. After the check has been made, OnlineUpdate returns at once.
  if (!CommandLine().m_bNoUpdate)
    m_updateTimer.start();
}

// Shared by the quick and the extended test: level picks the configuration file and suite_name
// goes to the page along with it. The waiting page stays up until the selection page is loaded and
// shown.
void CTabNavigation::OpenTestSelection(int level, const char* suite_name, int page,
                                       unsigned headline) {
  ShowWaitingPage(headline, 60171);
  RefreshButtons(page);
  TabTestSelection& selection = *m_pages.test_selection;
  if (!selection.m_bCreated)
    selection.Create(m_pages.dialog, Place(kBrowserPagePlace));
  selection.LoadConfigAndHelp(CommandLine().GetSuiteConfigFile(level),
                              QString::fromLatin1(suite_name), true, false);
  // Created is asked again because loading lies in between; a page that is not there is neither
  // marked visible nor shown.
  if (selection.m_bCreated) {
    selection.m_bVisible = true;
    selection.ShowWindow(true);
  }
  DestroyHome();
  m_pages.test_run->ShowWindow(false);
  m_pages.result->ShowWindow(false);
  m_pages.waiting->ShowWindow(false);
}

void CTabNavigation::OnBnClickedBquicktest() {
  Trace trace("CTabNavigation::OnBnClickedBquicktest");
  // In this mode a single click starts the quick test directly, without offering the selection
  // page first.
  if (CommandLine().m_bModePalomet) {
    OnBnDoubleclickedBquicktest();
    return;
  }
  OpenTestSelection(1, "QuickTest", kPageQuickTest, 60170);
}

void CTabNavigation::OnBnClickedBfulltest() {
  Trace trace("CTabNavigation::OnBnClickedBfulltest");
  OpenTestSelection(2, "ExtendedTest", kPageExtendedTest, 60172);
}

// Starts a test without showing the selection page. That page must still be created and loaded,
// because the start command is its own method and works on that object; it is kept hidden
// meanwhile.
void CTabNavigation::StartTest(int level, const char* suite_name, int page) {
  ShowWaitingPage(60205, 60206);
  RefreshButtons(page);
  m_pages.test_run->ShowWindow(true);
  TabTestSelection& selection = *m_pages.test_selection;
  if (!selection.m_bCreated)
    selection.Create(m_pages.dialog, Place(kBrowserPagePlace));
  selection.LoadConfigAndHelp(CommandLine().GetSuiteConfigFile(level),
                              QString::fromLatin1(suite_name), true, true);
  if (selection.m_bCreated) {
    selection.m_bVisible = false;
    selection.ShowWindow(false);
  }
  m_pages.test_run->ShowWindow(true);
  selection.OnBnClickedBstart();
  DestroyHome();
  m_pages.test_run->ShowWindow(true);
  m_pages.result->ShowWindow(false);
  m_pages.waiting->ShowWindow(false);
}

void CTabNavigation::OnBnDoubleclickedBquicktest() {
  Trace trace("CTabNavigation::OnBnDoubleclickedBquicktest");
  StartTest(1, "QuickTest", kPageQuickTest);
}

void CTabNavigation::OnBnDoubleclickedBfulltest() {
  Trace trace("CTabNavigation::OnBnDoubleclickedBfulltest");
  StartTest(2, "ExtendedTest", kPageExtendedTest);
}

// Loads the computer details, then either shows them on the home page or, when unattended, reports
// a failure and closes the dialog.
void CTabNavigation::OnBnClickedBinventory() {
  Trace trace("CTabNavigation::OnBnClickedBinventory");
  const CCommandLine& options = CommandLine();
  // Silent counts only together with unattended; either option alone still brings up the waiting
  // page.
  if (!(options.m_bUnattended && options.m_bSilent))
    ShowWaitingPage(60175, 60176);
  RefreshButtons(kPageComputerDetails);
  // The loading function gets its own copy of the flag, so it doesn't read the member while it
  // runs.
  const bool reload = m_bReloadInventory;
  const QString report = RunBesideWindow([reload] { return Inventory().LoadInventory(reload); });
  m_bReloadInventory = false;
  if (options.m_bUnattended) {
    // A caller of the unattended run learns from its exit code whether the report is there.
    if (!Inventory().ReportWritten()) {
      const QByteArray cause = Inventory().Failure().toLocal8Bit();
      gg_trace.Trace(1, "CTabNavigation::OnBnClickedBinventory", "Internal",
                     "The computer details report was not written:", "%s", cause.constData());
      std::fprintf(stderr, "Ostrel: the computer details report was not written: %s\n",
                   cause.constData());
      // Only a failure sets the exit code; a written report leaves it as it was.
      Program().exit_code = 1;
    }
    if (!options.m_bSilent) {
      m_pages.waiting->ShowWindow(false);
      m_pages.waiting->WaitForActivityEnd();
    }
    // The close is queued, so this handler can finish its work on the pages below before the
    // dialog handles it.
    QMetaObject::invokeMethod(m_pages.dialog, "close", Qt::QueuedConnection);
  } else {
    TabHome& home = *m_pages.home;
    if (!home.m_bCreated)
      home.Create(m_pages.dialog, Place(kBrowserPagePlace));
    home.LoadExplorer(report, QString(), false, true);
    home.ShowWindow(true);
    m_pages.waiting->ShowWindow(false);
  }
  DestroyTestSelection();
  m_pages.test_run->ShowWindow(false);
  m_pages.result->ShowWindow(false);
}

// Both flags are needed: during a test started by StartTest the page can exist while it is kept
// hidden.
static bool TestSelectionShown(const PageSet& pages) {
  return pages.test_selection->m_bCreated && pages.test_selection->m_bVisible;
}

// Carries out the command of a key and returns the key to go on with. Back, Return and Escape come
// back as Tab even when no page acted on them; other keys come back unchanged.
int CTabNavigation::TranslateKey(int key) {
  const bool details_selected =
      m_btnComputerDetails().State() == gui::controls::CCHoverButton::kSelected;
  switch (key) {
    case kVkBack:
      if (TestSelectionShown(m_pages))
        m_pages.test_selection->OnBnClickedBlastresult();
      return kVkTab;
    case kVkReturn:
      if (details_selected)
        PressComputerDetails(true);
      else if (TestSelectionShown(m_pages))
        m_pages.test_selection->OnBnClickedBstart();
      return kVkTab;
    case kVkEscape:
      if (details_selected) {
        PressHome();
      } else if (TestSelectionShown(m_pages)) {
        // Saving has to come first, since PressHome destroys the selection page.
        m_pages.test_selection->SaveConfig();
        PressHome();
      }
      return kVkTab;
    case kVkB:
      if (m_pages.home->m_bFromResult)
        BackToResult();
      return key;
    case kVkF1:
      OpenManual();
      return key;
    case kVkF2:
      PressHome();
      return key;
    case kVkF3:
      PressQuickTest();
      return key;
    case kVkF4:
      PressExtendedTest();
      return key;
    case kVkF5:
      PressComputerDetails(false);
      return key;
    default:
      return key;
  }
}

// Handles a key later, from the event loop, so the caller returns before any page is switched or
// destroyed. The waiting check is made at that later moment, and a key that arrives during a wait
// is dropped, not kept.
void CTabNavigation::PostKey(int key) {
  QMetaObject::invokeMethod(
      this,
      [this, key] {
        // A page's command while the program waits for a call is a click on a busy window.
        if (!WindowThreadWaiting())
          TranslateKey(key);
      },
      Qt::QueuedConnection);
}

void CTabNavigation::BackToResult() {
  m_pages.result->ShowWindow(true);
  m_pages.home->ShowWindow(false);
  m_pages.home->DestroyWindow();
  // Cleared so that a further B does nothing until the home page is again opened from a result.
  m_pages.home->m_bFromResult = false;
}

// Takes the manual in the program's language and falls back to the enu file when that one doesn't
// exist.
void CTabNavigation::OpenManual() {
  const QDir manual(QDir(Program().install_root).filePath(QStringLiteral("Manual")));
  QString file = manual.filePath(QStringLiteral("Manual_Ostrel_%1.pdf").arg(Program().language));
  if (!QFileInfo::exists(file))
    file = manual.filePath(QStringLiteral("Manual_Ostrel_enu.pdf"));
  StartOpenOrWarn(file, {}, this, LoadText(60102));
}

void CTabNavigation::OpenSupportWebsite() {
  StartOpen(LoadText(60211), {}, this, {});
}

void CTabNavigation::OnlineUpdate() {
  gg_trace.Trace(5, "CTabNavigation::OnlineUpdate", "Enter",
                 "Method OnlineUpdate has been entered.", "");
  if (m_bUpdateChecked)
    return;
  ShowWaitingPage(60213, 60214);
  m_nUpdateState = m_updater.IsUpToDate();
  // Set whatever the answer was, so a failed check isn't repeated by this object either.
  m_bUpdateChecked = true;
  m_pages.waiting->ShowWindow(false);
  // Only state 0, an available update, leads to the question; 1 and 2 end without a message.
  if (m_nUpdateState == 0 &&
      ShowMessage(MessagePresenter::Kind::kQuestion, LoadText(60215), this, LoadText(60216))) {
    // The download process runs on its own, so the dialog is closed as soon as it has started; if
    // it can't be started, the program stays open and says so.
    if (m_updater.EntireDownload())
      QMetaObject::invokeMethod(m_pages.dialog, "close", Qt::QueuedConnection);
    else
      ShowMessage(MessagePresenter::Kind::kPlain,
                  QStringLiteral("Failed to start complete download!"), this);
  }
}

}  // namespace ostrel
