/*
 * Looks up a bitmap resource by name, replacing the one held even when the lookup fails.
 */
#include "gui/controls/CCBitmapEx.h"

#include "gui/controls/Resources.h"

namespace gui::controls {

bool CCBitmapEx::LoadBitmap(const QString& name) {
  m_bitmap = LoadBitmapResource(name);
  return !m_bitmap.isNull();
}

}  // namespace gui::controls
