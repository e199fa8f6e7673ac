// A label with its own colours, weight and font height; in link mode it shows the hand cursor
// and underlines its text while the mouse is over it. It can show an icon centred instead of
// its text.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QWidget>

namespace gui::controls {

class CCColorStatic : public QWidget {
  Q_OBJECT

 public:
  // How the text is placed, as a static control's style places it.
  enum Style : unsigned {
    kLeft = 0,
    kCenter = 1,
    kRight = 2,
    kCenterImage = 0x200,  // one line, centred vertically
  };

  explicit CCColorStatic(QWidget* parent = nullptr);

  void SetText(const QString& text);
  QString GetText() const { return m_text; }
  void SetFontHeight(int height);
  void SetColors(QColor background, bool bold, QColor text);
  // The updater's form: never bold.
  void SetColors(QColor background, QColor text);
  void SetStyle(unsigned style) {
    m_style = style;
    update();
  }
  void SetLink(bool link);
  void SetIcon(const QIcon& icon) {
    m_icon = icon;
    update();
  }
  void SetTextOffset(int x, int y) {
    m_nTextX = x;
    m_nTextY = y;
    update();
  }

  bool IsHover() const { return m_bHover; }
  bool IsLink() const { return m_bLink; }
  bool IsBold() const { return m_bBold; }
  int FontHeight() const { return m_nFontHeight; }
  QColor TextColor() const { return m_crText; }
  QColor BackgroundColor() const { return m_crBackground; }
  const QFont& LabelFont() const { return m_font; }
  unsigned Style() const { return m_style; }
  QPoint TextOffset() const { return QPoint(m_nTextX, m_nTextY); }

  // The pixel size of `font` for a LOGFONT height (negative: character height, positive: cell
  // height, zero: the default) at `dpi`.
  static int PixelSizeFor(const QFont& font, int height, int dpi);

 Q_SIGNALS:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void RebuildFont(bool underline);
  void SetHover(bool inside);

  bool m_bHover = false;
  bool m_bLink = false;
  QColor m_crText;
  QColor m_crBackground;
  bool m_bBold = false;
  int m_nFontHeight = 13;
  QIcon m_icon;
  int m_nTextX = 0;
  int m_nTextY = 0;
  QFont m_font;
  unsigned m_style = kLeft;
  QString m_text;
};

}  // namespace gui::controls
