// A bitmap loaded by resource lookup: the language bundle's first, else the program's own.
#pragma once

#include <QPixmap>
#include <QString>

namespace gui::controls {

class CCBitmapEx {
 public:
  // Frees the held bitmap, then loads `name` (a number or a name); true when one was attached.
  bool LoadBitmap(const QString& name);
  bool LoadBitmap(int id) { return LoadBitmap(QString::number(id)); }
  void DeleteObject() { m_bitmap = QPixmap(); }

  bool IsLoaded() const { return !m_bitmap.isNull(); }
  const QPixmap& Pixmap() const { return m_bitmap; }

 private:
  QPixmap m_bitmap;
};

}  // namespace gui::controls
