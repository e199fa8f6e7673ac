#include "ostrel/CWinYORBDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

#include "gui/controls/CCExplorer.h"
#include "gui/controls/DialogUnits.h"
#include "gui/controls/Resources.h"
#include "ostrel/CCommandLine.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/Program.h"
#include "ostrel/ServiceStop.h"
#include "ostrel/TabHome.h"
#include "ostrel/WindowThread.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

const QColor kDialogColour(71, 134, 157);
const QColor kTextBackground(236, 243, 245);

QRect Place(const PagePlace& place) {
  gui::controls::DialogUnits units(gui::controls::DialogUnits::DialogFont());
  return units.Rect(place.x, place.y, place.width, place.height);
}

// Qt's key to the key code the key map knows; 0 for the rest.
int VirtualKey(const QKeyEvent& key) {
  switch (key.key()) {
    case Qt::Key_Backspace:
      return kVkBack;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return kVkReturn;
    case Qt::Key_Escape:
      return kVkEscape;
    case Qt::Key_B:
      return kVkB;
    case Qt::Key_F1:
      return kVkF1;
    case Qt::Key_F2:
      return kVkF2;
    case Qt::Key_F3:
      return kVkF3;
    case Qt::Key_F4:
      return kVkF4;
    case Qt::Key_F5:
      return kVkF5;
    default:
      return 0;
  }
}

}  // namespace

CWinYORBDlg::CWinYORBDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(QIcon(gui::controls::LoadBitmapResource(500)));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFont(gui::controls::DialogUnits::DialogFont());
  gui::controls::DialogUnits units(font());
  setFixedSize(units.X(500), units.Y(300));
  QPalette colours = palette();
  colours.setColor(QPalette::Window, kDialogColour);
  colours.setColor(QPalette::Base, kTextBackground);
  setPalette(colours);
  m_pages.dialog = this;
  m_pages.home->Attach(&m_pages);
  gui::controls::PrepareWindowForBrowsers(this);
  qApp->installEventFilter(this);
}

CWinYORBDlg::~CWinYORBDlg() {
  qApp->removeEventFilter(this);
  m_pages.home->DestroyWindow();
  m_pages.test_selection->DestroyWindow();
  m_pages.waiting->DestroyWindow();
}

bool CWinYORBDlg::OnInitDialog() {
  gg_trace.Trace(3, "CWinYORBDlg::OnInitDialog", "Enter", "", "");
  m_pages.navigation = std::make_unique<CTabNavigation>(m_pages, this);
  m_pages.navigation->Updater().SetStopCondition([this] { return m_bClosing; });
  m_pages.test_run->Create(this, Place(kRunPagePlace));
  m_pages.result->Create(this, Place(kRunPagePlace));
  if (!m_pages.home->m_bCreated)
    m_pages.home->Create(this, Place(kBrowserPagePlace));
  m_pages.test_selection->Create(this, Place(kBrowserPagePlace));
  m_pages.waiting->Create(this, Place(kWaitingPlace));

  m_imgBackground.Destroy();
  m_imgBackground.LoadFromFolder(Program().install_root);
  repaint();

  const CCommandLine& options = CommandLine();
  if (!options.m_bUnattended) {
    CentreOnScreen();
    show();
    m_pages.navigation->show();
  } else {
    m_pages.navigation->hide();
  }
  if (options.m_nStartPage != 0)
    m_pages.test_selection->m_bCreated = true;
  // Unattended, a suite starts at once with every test it has and the run closes the program
  // at its end; a start that did not get going closes it at once.
  const bool unattended_run = options.m_bUnattended && (options.m_nStartPage == kPageQuickTest ||
                                                        options.m_nStartPage == kPageExtendedTest);
  switch (options.m_nStartPage) {
    case kPageQuickTest:
      if (unattended_run)
        m_pages.navigation->OnBnDoubleclickedBquicktest();
      else
        m_pages.navigation->PressQuickTest();
      break;
    case kPageExtendedTest:
      if (unattended_run)
        m_pages.navigation->OnBnDoubleclickedBfulltest();
      else
        m_pages.navigation->PressExtendedTest();
      break;
    case kPageComputerDetails:
      m_pages.navigation->PressComputerDetails(true);
      break;
    default:
      m_pages.navigation->PressHome();
      break;
  }
  if (unattended_run && !m_pages.test_run->TimersActive())
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
  gg_trace.Trace(3, "CWinYORBDlg::OnInitDialog", "Leave", "", "");
  return true;
}

// Placed by the program, so that the window manager keeps the place: the middle of the screen's
// free area.
void CWinYORBDlg::CentreOnScreen() {
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr)
    return;
  const QRect free = screen->availableGeometry();
  move(free.x() + (free.width() - width()) / 2, free.y() + (free.height() - height()) / 2);
}

void CWinYORBDlg::BringToFront() {
  if (isMinimized())
    showNormal();
  raise();
  activateWindow();
}

void CWinYORBDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter painter(this);
  m_imgBackground.Draw(painter, rect());
}

void CWinYORBDlg::closeEvent(QCloseEvent* event) {
  if (!m_bClosed && WindowThreadWaiting()) {
    // Closed once the call that the program waits for has returned.
    event->ignore();
    QPointer<CWinYORBDlg> dialog(this);
    WhenWindowThreadFree([dialog] {
      if (dialog != nullptr)
        dialog->close();
    });
    return;
  }
  if (!m_bClosed) {
    m_bClosing = true;
    const bool own_suite_running = m_pages.test_run->Polling();
    m_pages.test_run->OnBnClickedBcancel();
    RunwardenStop().OnClose(own_suite_running);
    m_bClosed = true;
  }
  event->accept();
  done(0);
}

// Keys of the dialog's own windows: the main window with its pages and the waiting page. A
// message box or any other dialog of its own, even one a page owns, keeps its keys.
bool CWinYORBDlg::IsOwnWidget(QObject* object) const {
  if (object == nullptr || !object->isWidgetType())
    return false;
  const QWidget* window = static_cast<QWidget*>(object)->window();
  return window == this || (window != nullptr && window == m_pages.waiting->Window());
}

bool CWinYORBDlg::IsOnBrowserPage(QObject* object) const {
  for (QObject* o = object; o != nullptr; o = o->parent()) {
    if (o == m_pages.home->Window() ||
        (m_pages.test_selection->Window() != nullptr && o == m_pages.test_selection->Window()))
      return true;
  }
  return false;
}

// Every key-down of the dialog's own windows goes through the key map first. The browser pages
// take no keys at all; elsewhere a key the map turns into Tab moves the focus on.
bool CWinYORBDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || m_pages.navigation == nullptr || !IsOwnWidget(watched))
    return QDialog::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  // A key a child did not take goes on to its parents: it is translated once.
  if (key == m_lastKey && watched != m_lastWatched && m_lastWatched != nullptr) {
    for (QObject* o = m_lastWatched; o != nullptr; o = o->parent()) {
      if (o == watched)
        return QDialog::eventFilter(watched, event);
    }
  }
  m_lastKey = key;
  m_lastWatched = watched;
  const int code = VirtualKey(*key);
  const bool on_browser = IsOnBrowserPage(watched);
  const int translated = code != 0 ? m_pages.navigation->TranslateKey(code) : 0;
  if (on_browser)
    return true;
  if (code != 0 && translated == kVkTab) {
    focusNextChild();
    return true;
  }
  return code == kVkF1 || code == kVkF2 || code == kVkF3 || code == kVkF4 || code == kVkF5 ||
         QDialog::eventFilter(watched, event);
}

}  // namespace ostrel
