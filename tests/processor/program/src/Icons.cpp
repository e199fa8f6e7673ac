// Pictures painted with QPainter.
#include "numbrel/program/Icons.h"

#include <QPainter>

#include <cmath>

namespace numbrel::program {

// Paints a blue ring with a red hand that turns by 60 degrees a frame and repeats after six: frame
// 8 gives 8 % 6 = 2, so 120 degrees, clockwise because y grows downwards. The program icon is
// frame 0.
QPixmap AnimationFrame(int frame) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::darkBlue, 2));
  painter.drawEllipse(2, 2, kIconSize - 4, kIconSize - 4);
  const double angle = (frame % 6) * 3.14159265358979 / 3;
  const QPointF centre(kIconSize / 2.0, kIconSize / 2.0);
  painter.setPen(QPen(Qt::red, 3));
  painter.drawLine(centre, centre + QPointF(12 * std::cos(angle), 12 * std::sin(angle)));
  return pixmap;
}

QIcon ProgramIcon() {
  return QIcon(AnimationFrame(0));
}

}  // namespace numbrel::program
