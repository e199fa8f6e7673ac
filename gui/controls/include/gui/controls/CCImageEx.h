// The background image of the main dialog, read from "background5.gif" in the folder HTML/img
// below a given folder, drawn stretched over a rectangle with its transparency kept.
#pragma once

#include <QImage>
#include <QPainter>
#include <QString>

namespace gui::controls {

class CCImageEx {
 public:
  // 0; a missing or unreadable file leaves the image empty.
  int LoadFromFolder(const QString& folder);
  void Destroy() { m_image = QImage(); }
  bool IsNull() const { return m_image.isNull(); }
  const QImage& Image() const { return m_image; }
  void Draw(QPainter& painter, const QRect& target) const;

 private:
  QImage m_image;
};

}  // namespace gui::controls
