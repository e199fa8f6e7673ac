// The checks that a shown dialog is its layout, and its picture as the display shows it.
#include "testprog/testing/WindowLayout.h"

#include <QDir>
#include <QGuiApplication>
#include <QLayout>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

#include "testprog/testing/ProgramTesting.h"

namespace testprog::testing {
namespace {

QString Sides(int top, int left, int right, int bottom) {
  return QStringLiteral("above %1, left %2, right %3, below %4")
      .arg(top)
      .arg(left)
      .arg(right)
      .arg(bottom);
}

// Only the presence of the variable counts; its value is not read.
bool UnderWindowManager() {
  return std::getenv("WENDREL_TEST_WINDOW_MANAGER") != nullptr;
}

}  // namespace

QStringList WindowLayoutFaults(const QWidget& window) {
  // The size and margin checks have nothing to compare with when there is no layout, so that is
  // reported alone.
  const QLayout* layout = window.layout();
  if (layout == nullptr)
    return {QStringLiteral("the window has no layout")};
  QStringList faults;
  // The total size hint includes the layout's margins, so it can be compared directly with the
  // window's size.
  const QSize asked = layout->totalSizeHint();
  if (window.size() != asked) {
    faults << QStringLiteral("the window is %1x%2, its layout asks %3x%4")
                  .arg(window.width())
                  .arg(window.height())
                  .arg(asked.width())
                  .arg(asked.height());
  }
  // Equal minimum and maximum sizes are what keep a user from resizing the window.
  if (window.minimumSize() != window.maximumSize()) {
    faults << QStringLiteral("the window can be sized from %1x%2 up to %3x%4")
                  .arg(window.minimumWidth())
                  .arg(window.minimumHeight())
                  .arg(window.maximumWidth())
                  .arg(window.maximumHeight());
  }
  // Starts as a null rectangle, which leaves the first union equal to that child's geometry.
  // Hidden children and child windows such as dialogs take no room here and are left out.
  QRect controls;
  for (const QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isWindow() && child->isVisibleTo(&window))
      controls |= child->geometry();
  }
  const int top = controls.top();
  const int left = controls.left();
  // QRect::right() is the last column inside the rectangle, hence the 1: in a window 400 wide,
  // controls ending at column 388 leave 400 - 1 - 388 = 11, which matches a left margin of 11.
  const int right = window.width() - 1 - controls.right();
  const int bottom = window.height() - 1 - controls.bottom();
  if (top != left || right != left || bottom != left)
    faults << QStringLiteral("room around the controls: ") + Sides(top, left, right, bottom);
  // The frame's top carries the title; its other sides are alike unless the display adds a strip.
  const QRect frame = window.frameGeometry();
  // geometry() leaves the frame out and frameGeometry() includes it. Without a frame the two are
  // equal, every difference is 0 and the check passes.
  const QRect inner = window.geometry();
  const int frame_left = inner.left() - frame.left();
  const int frame_right = frame.right() - inner.right();
  const int frame_bottom = frame.bottom() - inner.bottom();
  if (frame_right != frame_left || frame_bottom != frame_left) {
    // The top is printed for the reader but takes no part in the comparison.
    faults << QStringLiteral("the frame: ") +
                  Sides(inner.top() - frame.top(), frame_left, frame_right, frame_bottom);
  }
  return faults;
}

bool ShowAndWaitForTheDisplay(QWidget& window) {
  window.show();
  const bool managed = UnderWindowManager();
  // A manager frames the window after it maps it; the title above it is the sign. A loaded
  // machine takes its time over both.
  return ProgramTest::WaitFor(
      [&] {
        // The native window may not exist yet, so its handle is tested before it is used. Exposure
        // alone is enough without a manager; with one, the frame must also reach above the
        // window's content.
        return window.windowHandle() != nullptr && window.windowHandle()->isExposed() &&
               (!managed || window.frameGeometry().top() < window.geometry().top());
      },
      60000);
}

bool SaveScreenPicture(const QWidget& window, const QString& folder, const QString& name) {
  // A null screen is possible when the application has no display, and there is nothing to grab
  // then.
  QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr)
    return false;
  const QRect frame = window.frameGeometry();
  // Window id 0 grabs from the screen instead of from the widget, which brings the frame into the
  // picture, along with anything lying over the window.
  const QPixmap picture =
      screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  QDir dir(folder);
  dir.mkpath(QStringLiteral("."));
  // One arg call with three texts fills them in a single pass, so a "%2" inside `name` is left
  // alone. "main" on xcb under a manager becomes "main_xcb_framed.png".
  const QString file = QStringLiteral("%1_%2%3.png")
                           .arg(name, QGuiApplication::platformName(),
                                UnderWindowManager() ? QStringLiteral("_framed") : QString());
  // A platform that cannot grab the screen gives a null picture, which counts as not written.
  return !picture.isNull() && picture.save(dir.filePath(file));
}

}  // namespace testprog::testing
