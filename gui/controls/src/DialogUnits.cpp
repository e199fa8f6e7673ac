/*
 * Measures a font for dialog base units.
 */
#include "gui/controls/DialogUnits.h"

#include <QFontMetrics>

namespace gui::controls {

DialogUnits::DialogUnits(const QFont& font) {
  QFontMetrics metrics(font);
  static const QString kAlphabet =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The mean width of the 52 letters, rounded: 338 pixels / 26 = 13, then (13 + 1) / 2 = 7.
  m_baseX = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
  m_baseY = metrics.height();
}

QFont DialogUnits::DialogFont() {
  QFont font(QStringLiteral("MS Shell Dlg"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

}  // namespace gui::controls
