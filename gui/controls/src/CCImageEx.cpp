/*
 * Reads a fixed background picture below a folder and paints it stretched over a rectangle, or
 * nothing while it is null.
 */
#include "gui/controls/CCImageEx.h"

#include <QDir>

namespace gui::controls {

int CCImageEx::LoadFromFolder(const QString& folder) {
  m_image = QImage(QDir(folder).filePath(QStringLiteral("HTML/img/background5.gif")));
  return 0;
}

void CCImageEx::Draw(QPainter& painter, const QRect& target) const {
  if (!m_image.isNull())
    painter.drawImage(target, m_image);
}

}  // namespace gui::controls
