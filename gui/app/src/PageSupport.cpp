/*
 * Switches buttons between disabled and normal, singly or as the four navigation buttons together,
 * and gives pages a scoped COM apartment and a screenshot saver. The button functions return early
 * when the state already fits, so repeated calls cause no redraw. ReleaseButton holds the one way
 * back to normal; EnableButton uses it for disabled buttons only.
 */
#include "ostrel/PageSupport.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>

#include "ostrel/CTabNavigation.h"
#include "platform/com/runtime.h"

namespace ostrel {

using gui::controls::CCHoverButton;

void DisableButton(CCHoverButton& button) {
  if (button.State() == CCHoverButton::kDisabled)
    return;
  button.SetState(CCHoverButton::kDisabled);
  button.setEnabled(false);
  button.RedrawNow();
}

void EnableButton(CCHoverButton& button) {
  if (button.State() != CCHoverButton::kDisabled)
    return;
  ReleaseButton(button);
}

// Resets any state other than normal, so a button still pushed is cleared too.
void ReleaseButton(CCHoverButton& button) {
  if (button.State() == CCHoverButton::kNormal)
    return;
  button.setEnabled(true);
  button.SetPushed(false);
  button.SetState(CCHoverButton::kNormal);
  button.RedrawNow();
}

void DisableNavigation(CTabNavigation& navigation) {
  for (CCHoverButton* button :
       {&navigation.m_btnHome(), &navigation.m_btnQuickTest(), &navigation.m_btnExtendedTest(),
        &navigation.m_btnComputerDetails()})
    DisableButton(*button);
}

void ReleaseNavigation(CTabNavigation& navigation) {
  for (CCHoverButton* button :
       {&navigation.m_btnHome(), &navigation.m_btnQuickTest(), &navigation.m_btnExtendedTest(),
        &navigation.m_btnComputerDetails()})
    ReleaseButton(*button);
}

ScopedComApartment::ScopedComApartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

ScopedComApartment::~ScopedComApartment() {
  // S_FALSE, COM already initialised on this thread, is a success that needs its own
  // CoUninitialize; a failed call must not be balanced.
  if (SUCCEEDED(m_hr))
    CoUninitialize();
}

QString SavePageScreenshot(QWidget* window, const QString& name) {
  const char* folder = std::getenv("WENDREL_OSTREL_SCREENSHOTS");
  if (window == nullptr || folder == nullptr || *folder == '\0')
    return QString();
  QDir dir(QString::fromLocal8Bit(folder));
  // Creates the folder itself, with any missing parents.
  if (!dir.mkpath(QStringLiteral(".")))
    return QString();
  const QString file = dir.filePath(name + QStringLiteral(".png"));
  return window->grab().save(file, "PNG") ? file : QString();
}

}  // namespace ostrel
