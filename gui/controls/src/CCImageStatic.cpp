/*
 * Makes a label clickable: a left button released inside its rectangle emits clicked().
 */
#include "gui/controls/CCImageStatic.h"

#include <QMouseEvent>

namespace gui::controls {

void CCImageStatic::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    Q_EMIT clicked();
  QLabel::mouseReleaseEvent(event);
}

}  // namespace gui::controls
