// The large bitmap button of the navigation bar and the pages: four states (normal, selected,
// hovered, disabled), each with a whole-button bitmap and optional start and end pieces behind
// the title; a navigation-style button keeps its bitmap's width and centres its title.
#pragma once

#include <QAbstractButton>
#include <QRect>
#include <QString>

#include "gui/controls/CCBitmapEx.h"

namespace gui::controls {

class CCHoverButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum State { kNormal = 0, kSelected = 1, kHovered = 2, kDisabled = 3 };

  // The bitmaps of one button: numbers or names; an empty name loads nothing.
  struct Bitmaps {
    QString up, down, hover, disabled;
    QString start_up, start_down, start_hover, start_disabled;
    QString end_up, end_down, end_hover, end_disabled;
  };

  explicit CCHoverButton(QWidget* parent = nullptr);

  // Frees all twelve bitmaps and loads the given ones; the first that fails ends with false and
  // leaves the layout as it was.
  bool LoadBitmaps(const Bitmaps& bitmaps, QRect text_rect, const QString& title, int text_width,
                   bool navigate);
  void SizeToContent();

  int State() const { return m_nState; }
  void SetState(int state) { m_nState = state; }
  bool IsHover() const { return m_bHover; }
  // Pressed look, as BM_SETSTATE gives it.
  void SetPushed(bool pushed) { setDown(pushed); }
  // Invalidate, erase and update at once.
  void RedrawNow() { repaint(); }
  int LayoutWidth() const { return m_nWidth; }
  QString Title() const { return m_strTitle.isEmpty() ? text() : m_strTitle; }

  // The title's placement of the last drawing: top of the text and its extent.
  QRect TextRect() const { return m_rcText; }
  bool IsNavigationStyle() const { return m_fNavigate; }
  int LastTextTop() const { return m_lastTextTop; }
  int LastExtent() const { return m_lastExtent; }

  QSize sizeHint() const override;

 Q_SIGNALS:
  void doubleClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void FreeBitmaps();
  void LayoutTitle(const QString& title, int& text_top, int& extent) const;

  bool m_bHover = false;
  int m_nState = kNormal;
  CCBitmapEx m_bmpButtonDown, m_bmpButtonHover, m_bmpButtonUp, m_bmpButtonDisabled;
  CCBitmapEx m_bmpStartDown, m_bmpStartHover, m_bmpStartUp, m_bmpStartDisabled;
  CCBitmapEx m_bmpEndDown, m_bmpEndHover, m_bmpEndUp, m_bmpEndDisabled;
  QRect m_rcText;
  QString m_strTitle;
  int m_nTextWidth = 0;
  bool m_fNavigate = false;
  int m_nWidth = 0;
  int m_lastTextTop = 0;
  int m_lastExtent = 0;
};

}  // namespace gui::controls
