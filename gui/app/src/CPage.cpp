/*
 * Builds a page's widget on demand, shows or hides it, and deletes it again. Create leaves the
 * widget hidden, so ShowWindow(true) must follow, and OnDestroy runs while the widget still
 * exists.
 */
#include "ostrel/CPage.h"

namespace ostrel {

CPage::~CPage() {
  DestroyWindow();
}

QWidget* CPage::MakeWindow(QWidget* parent) {
  return new QWidget(parent);
}

void CPage::Create(QWidget* parent, const QRect& place) {
  if (m_window != nullptr)
    return;
  m_window = MakeWindow(parent);
  m_window->setGeometry(place);
  m_window->setAutoFillBackground(true);
  Build(m_window);
  m_window->hide();
  m_bCreated = true;
}

void CPage::DestroyWindow() {
  if (m_window != nullptr) {
    OnDestroy();
    delete m_window.data();
  }
  m_bCreated = false;
}

void CPage::ShowWindow(bool show) {
  if (m_window == nullptr)
    return;
  if (show) {
    m_window->show();
    m_window->raise();
  } else {
    m_window->hide();
  }
}

}  // namespace ostrel
