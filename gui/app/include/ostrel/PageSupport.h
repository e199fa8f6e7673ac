// What the selection, run and result pages share: the three ways a page sets a hover button's
// state, the navigation bar's four buttons set at once, COM joined for the length of a WMI
// call on the interface thread, and the screenshot an unattended run leaves of a page.
#pragma once

#include <QColor>
#include <QString>

#include "gui/controls/CCHoverButton.h"
#include "platform/types.h"

class QWidget;

namespace ostrel {

class CTabNavigation;

// State 3, disabled and redrawn at once, unless already in state 3.
void DisableButton(gui::controls::CCHoverButton& button);
// From state 3 only: enabled, not pushed, state 0, redrawn at once.
void EnableButton(gui::controls::CCHoverButton& button);
// From any state other than 0: enabled, not pushed, state 0, redrawn at once.
void ReleaseButton(gui::controls::CCHoverButton& button);

// The pages' background.
inline const QColor kPageBackground(236, 243, 245);
// The suite's WMI namespace, which the pages read.
inline constexpr const char* kSuiteNamespace = "root\\QEVV1";

// The pages' background for the window and its controls.
void SetPageColours(QWidget* window);

void DisableNavigation(CTabNavigation& navigation);
void ReleaseNavigation(CTabNavigation& navigation);

// The multithreaded apartment for the caller's scope; left only when joined here.
class ScopedComApartment {
 public:
  ScopedComApartment();
  ~ScopedComApartment();
  ScopedComApartment(const ScopedComApartment&) = delete;
  ScopedComApartment& operator=(const ScopedComApartment&) = delete;
  HRESULT Result() const { return m_hr; }

 private:
  HRESULT m_hr;
};

// With WENDREL_OSTREL_SCREENSHOTS naming a folder, the window's picture as "<name>.png" in it;
// the file's path, or empty when none is asked for or it could not be written.
QString SavePageScreenshot(QWidget* window, const QString& name);

}  // namespace ostrel
