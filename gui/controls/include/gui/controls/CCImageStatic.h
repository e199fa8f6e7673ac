// A picture control that can show the hand cursor; its clicks reach the owner.
#pragma once

#include <QLabel>

namespace gui::controls {

class CCImageStatic : public QLabel {
  Q_OBJECT

 public:
  explicit CCImageStatic(QWidget* parent = nullptr) : QLabel(parent) {}

  void SetLink(bool link) {
    m_bLink = link;
    setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  bool IsLink() const { return m_bLink; }

 Q_SIGNALS:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool m_bLink = false;
};

}  // namespace gui::controls
