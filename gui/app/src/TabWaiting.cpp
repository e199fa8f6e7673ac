/*
 * Shows a small dialog with a headline, a message and a picture that moves while the dialog is
 * visible. The window's show and hide events call OnShow and OnHide, which start and end a worker
 * thread; the thread picks the next bitmap and queues it to ShowSign, so it touches no widget
 * itself. m_running is the stop flag both threads share. The texts are also kept in members, so
 * ShowWaiting can be called before Build has made the labels.
 */
#include "ostrel/TabWaiting.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>

#include <chrono>

#include "gui/controls/DialogUnits.h"
#include "gui/controls/Resources.h"
#include "ostrel/PageSupport.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"

namespace ostrel {

namespace {

const QColor kHeadlineBackground(41, 115, 140);
const QColor kMessageText(0, 92, 92);

// The window: its showing and hiding drive the activity sign; Escape and Enter never close it.
class WaitingWindow : public QDialog {
 public:
  WaitingWindow(TabWaiting& page, QWidget* parent)
      : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint),
        m_page(page) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    if (QWidget* main = parentWidget(); main != nullptr) {
      const QRect frame = main->geometry();
      // QRect's right() is left + width - 1: a parent from 100 to 899 and a dialog 300 wide give
      // (100 + 899 - 300) / 2 = 349.
      move((frame.left() + frame.right() - width()) / 2,
           (frame.top() + frame.bottom() - height()) / 2);
    }
    m_page.OnShow();
  }
  void hideEvent(QHideEvent* event) override {
    m_page.OnHide();
    QDialog::hideEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
      focusNextChild();
      return;
    }
    QDialog::keyPressEvent(event);
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WhatsThis)
      return true;
    return QDialog::event(event);
  }

 private:
  TabWaiting& m_page;
};

}  // namespace

TabWaiting::TabWaiting() = default;

TabWaiting::~TabWaiting() {
  // Destroying a std::thread that is still joinable ends the program, so the thread is joined
  // first.
  WaitForActivityEnd();
}

QWidget* TabWaiting::MakeWindow(QWidget* parent) {
  auto* window = new WaitingWindow(*this, parent);
  window->setWindowTitle(LoadText(50005));
  window->setWindowIcon(QIcon(gui::controls::LoadBitmapResource(500)));
  return window;
}

void TabWaiting::Build(QWidget* window) {
  gui::controls::DialogUnits units(gui::controls::DialogUnits::DialogFont());
  SetPageColours(window);
  window->setFixedSize(units.X(301), units.Y(62));

  m_lblHeadline = new gui::controls::CCColorStatic(window);
  m_lblHeadline->setObjectName(QStringLiteral("633"));
  m_lblHeadline->setGeometry(units.Rect(0, 0, 301, 21));
  m_lblHeadline->SetColors(kHeadlineBackground, false, kPageBackground);
  m_lblHeadline->SetFontHeight(20);
  m_lblHeadline->SetStyle(gui::controls::CCColorStatic::kCenterImage);

  m_picture = new QLabel(window);
  m_picture->setObjectName(QStringLiteral("203"));
  m_picture->setGeometry(units.Rect(9, 30, 24, 24));
  // Until the first activity sign the picture shows that sign at rest (there is no bitmap 60232,
  // a text number).
  m_picture->setPixmap(gui::controls::LoadBitmapResource(343));

  m_lblMessage = new gui::controls::CCColorStatic(window);
  m_lblMessage->setObjectName(QStringLiteral("600"));
  m_lblMessage->setGeometry(units.Rect(50, 31, 245, 28));
  m_lblMessage->SetColors(kPageBackground, false, kMessageText);
  if (!m_headline.isEmpty())
    ShowWaiting(m_headline, m_message);
}

void TabWaiting::OnDestroy() {
  WaitForActivityEnd();
  // The widgets are the window's children and go with it; the null pointers make a later ShowSign
  // or ShowWaiting leave them alone.
  m_lblHeadline = nullptr;
  m_lblMessage = nullptr;
  m_picture = nullptr;
}

void TabWaiting::ShowWaiting(const QString& headline, const QString& message) {
  m_headline = headline;
  m_message = message;
  if (m_lblHeadline == nullptr)
    return;
  m_lblHeadline->SetText(headline);
  m_lblMessage->SetText(message);
  // repaint() paints at once, so the new text appears even if the caller then keeps the event loop
  // busy.
  Window()->repaint();
}

// Walks the step up and down between 0 and 7, which gives bitmaps 342 to 349. Going up from step 6
// it returns 349 and turns round, so the next call returns 348; on reaching step 0 it turns
// upwards again.
int TabWaiting::ChangeActiveSign() {
  int step = m_step.load();
  int direction = m_direction.load();
  if (step < 0 || step > 7)
    step = -1;
  if (direction != 1 && direction != -1)
    direction = 1;
  step += direction;
  if (step > 6)
    direction = -1;
  else if (step <= 0)
    direction = 1;
  m_step.store(step);
  m_direction.store(direction);
  return 342 + step;
}

void TabWaiting::ShowSign(int bitmap) {
  // A sign queued before the window was hidden can arrive afterwards and is dropped here.
  if (m_picture == nullptr || !m_running.load())
    return;
  m_picture->setPixmap(gui::controls::LoadBitmapResource(bitmap));
  m_shownSign = bitmap;
  ++m_signsShown;
}

void TabWaiting::OnShow() {
  // A thread of an earlier showing ends before the next one starts.
  WaitForActivityEnd();
  m_running.store(true);
  m_activity = std::thread([this] {
    while (m_running.load()) {
      const int bitmap = ChangeActiveSign();
      // Served by the interface thread, which finds out there whether the picture still is.
      QMetaObject::invokeMethod(
          &m_signs, [this, bitmap] { ShowSign(bitmap); }, Qt::QueuedConnection);
      // The 150 ms between two signs are slept in slices of 10, so the join in OnHide waits for
      // about one slice, not the whole pause.
      for (int slept = 0; slept < 150 && m_running.load(); slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

void TabWaiting::OnHide() {
  WaitForActivityEnd();
}

void TabWaiting::WaitForActivityEnd() {
  m_running.store(false);
  // A thread cannot join itself. Joining from the interface thread does not deadlock, because the
  // worker only queues its signs and never waits for them to be shown.
  if (m_activity.joinable() && m_activity.get_id() != std::this_thread::get_id())
    m_activity.join();
}

}  // namespace ostrel
