// The waiting page (template 100): a small captioned window with a headline, a message and an
// activity sign that a thread of its own moves on every 150 ms while the window is shown. The
// thread never touches a window: it posts each sign to the interface thread, and is joined
// before the window hides, is shown again or goes.
#pragma once

#include <QLabel>
#include <QObject>
#include <QString>

#include <atomic>
#include <thread>

#include "gui/controls/CCColorStatic.h"
#include "ostrel/CPage.h"

namespace ostrel {

class TabWaiting : public CPage {
 public:
  TabWaiting();
  ~TabWaiting() override;

  // Sets the texts and redraws at once; the caller then shows the window.
  void ShowWaiting(const QString& headline, const QString& message);
  QString Headline() const { return m_headline; }
  QString Message() const { return m_message; }
  // The next bitmap of the activity sign (342 to 349); called by the activity thread.
  int ChangeActiveSign();
  // The bitmap shown by the picture control, 0 before the first sign.
  int ShownSign() const { return m_shownSign; }
  int SignsShown() const { return m_signsShown; }
  bool ActivityRunning() const { return m_activity.joinable(); }
  // Stops the activity thread and waits for its end.
  void WaitForActivityEnd();

  // Of the window: being shown and hidden.
  void OnShow();
  void OnHide();
  void ShowSign(int bitmap);

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override;
  QWidget* MakeWindow(QWidget* parent) override;

 private:
  QString m_headline;
  QString m_message;
  gui::controls::CCColorStatic* m_lblHeadline = nullptr;
  gui::controls::CCColorStatic* m_lblMessage = nullptr;
  QLabel* m_picture = nullptr;
  // Receives the signs on the interface thread; outlives the activity thread.
  QObject m_signs;
  std::thread m_activity;
  std::atomic<bool> m_running{false};
  // Written by the activity thread only.
  std::atomic<int> m_step{0};
  std::atomic<int> m_direction{0};
  int m_shownSign = 0;
  int m_signsShown = 0;
};

}  // namespace ostrel
