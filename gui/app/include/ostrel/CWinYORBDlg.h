// The main dialog (template 101): hosts the pages, paints the background image, passes every
// key through the navigation bar's key map, and on closing cancels a running suite and stops
// the test handler service when this program used it.
#pragma once

#include <QDialog>
#include <QPointer>

#include "gui/controls/CCImageEx.h"
#include "ostrel/Pages.h"

namespace ostrel {

class CWinYORBDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CWinYORBDlg(QWidget* parent = nullptr);
  ~CWinYORBDlg() override;

  // Creates the pages, loads the background and opens the start page.
  bool OnInitDialog();
  PageSet& Pages() { return m_pages; }
  bool IsClosing() const { return m_bClosing; }
  const gui::controls::CCImageEx& Background() const { return m_imgBackground; }
  // Restores a minimised window and brings it to the front (a second start asked for it).
  void BringToFront();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CentreOnScreen();
  bool IsOwnWidget(QObject* object) const;
  bool IsOnBrowserPage(QObject* object) const;

  PageSet m_pages;
  gui::controls::CCImageEx m_imgBackground;
  bool m_bClosing = false;
  bool m_bClosed = false;
  const QEvent* m_lastKey = nullptr;
  QPointer<QObject> m_lastWatched;
};

}  // namespace ostrel
