// A page of the main dialog: the page object lives as long as the program; its window is a
// child of the main dialog at the page's place and may be created and destroyed as the user
// moves between pages.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

namespace ostrel {

class CPage {
 public:
  virtual ~CPage();

  // Creates the window unless it exists; sets the existence flag.
  void Create(QWidget* parent, const QRect& place);
  // Destroys the window; clears the existence flag.
  void DestroyWindow();
  // Does nothing while the window does not exist.
  void ShowWindow(bool show);

  bool m_bCreated = false;
  bool IsShown() const { return m_window != nullptr && m_window->isVisible(); }
  QWidget* Window() const { return m_window; }

 protected:
  // Fills a new window with the page's controls.
  virtual void Build(QWidget* window) = 0;
  // Before the window goes: drop what points into it.
  virtual void OnDestroy() {}
  // The page's own window; a page may make it a top-level window of its owner.
  virtual QWidget* MakeWindow(QWidget* parent);

 private:
  QPointer<QWidget> m_window;
};

}  // namespace ostrel
