// Dialog units to pixels with a dialog font's metrics: a horizontal unit is a quarter of the
// font's average character width, a vertical unit an eighth of its height, so that a dialog
// keeps its proportions whatever font the desktop gives it.
#pragma once

#include <QFont>
#include <QRect>

namespace gui::controls {

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  // The font of the dialog templates: 8 points of the shell's dialog face.
  static QFont DialogFont();

  int X(int units) const { return (units * m_baseX + 2) / 4; }
  int Y(int units) const { return (units * m_baseY + 4) / 8; }
  QRect Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
  }

 private:
  int m_baseX;
  int m_baseY;
};

}  // namespace gui::controls
