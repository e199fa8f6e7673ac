/*
 * Draws a coloured label holding either an icon or a text, which can act as a link. Setters that
 * change the look end in update(), and those touching weight or height first go through
 * RebuildFont, which derives m_font from the widget's font. Painting uses that prepared font and
 * measures nothing itself. Mouse moves and leaving drive SetHover, whose underline appears only on
 * links.
 */
#include "gui/controls/CCColorStatic.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <cstdlib>

namespace gui::controls {

CCColorStatic::CCColorStatic(QWidget* parent)
    : QWidget(parent),
      m_crText(palette().color(QPalette::ButtonText)),
      m_crBackground(palette().color(QPalette::Button)) {
  RebuildFont(false);
}

void CCColorStatic::SetText(const QString& text) {
  m_text = text;
  update();
}

void CCColorStatic::SetFontHeight(int height) {
  m_nFontHeight = height;
  RebuildFont(m_bHover && m_bLink);
}

void CCColorStatic::SetColors(QColor background, bool bold, QColor text) {
  m_crBackground = background;
  m_bBold = bold;
  m_crText = text;
  RebuildFont(m_bHover && m_bLink);
}

// This form always turns bold off, even when an earlier call had set it.
void CCColorStatic::SetColors(QColor background, QColor text) {
  SetColors(background, false, text);
}

void CCColorStatic::SetLink(bool link) {
  m_bLink = link;
  // Without tracking, moves arrive only while a button is held, and the hover underline would not
  // appear.
  setMouseTracking(link);
  setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// The font follows the window font with the label's own weight and height. The height is a
// LOGFONT height in pixels at 96 dpi: negative, the characters' height (the em size); positive,
// the cell height (ascent and descent together), which the em size is fitted into; zero, the
// default height.
int CCColorStatic::PixelSizeFor(const QFont& font, int height, int dpi) {
  if (height == 0)
    height = 13;
  // Scales from 96 dpi and rounds to nearest: 13 at 144 dpi gives (1872 + 48) / 96 = 20.
  const int scaled = (std::abs(height) * (dpi > 0 ? dpi : 96) + 48) / 96;
  if (height < 0)
    return std::max(scaled, 1);
  QFont probe = font;
  int pixel_size = scaled;
  // Steps down from the cell height until ascent and descent together fit into it; the loop ends
  // at 1 at the latest.
  for (; pixel_size > 1; --pixel_size) {
    probe.setPixelSize(pixel_size);
    if (QFontMetrics(probe).height() <= scaled)
      break;
  }
  return pixel_size;
}

void CCColorStatic::RebuildFont(bool underline) {
  QFont font = QWidget::font();
  font.setWeight(m_bBold ? QFont::Bold : QFont::Normal);
  font.setUnderline(underline);
  font.setPixelSize(PixelSizeFor(font, m_nFontHeight, logicalDpiY()));
  m_font = font;
  update();
}

void CCColorStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), m_crBackground);
  if (!m_icon.isNull()) {
    // An icon takes precedence: it is centred at the style's large icon size and the text is not
    // drawn.
    int size = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    int x = (width() - size + 1) / 2;
    int y = (height() - size + 1) / 2;
    m_icon.paint(&painter, QRect(x, y, size, size));
    return;
  }
  painter.setFont(m_font);
  painter.setPen(m_crText);
  QRect area = rect().adjusted(m_nTextX, m_nTextY, 0, 0);
  // The low two bits of the style hold the horizontal alignment; kCenterImage is tested apart from
  // them and trades word wrap for one vertically centred line.
  int flags = (m_style & 3) == kCenter  ? Qt::AlignHCenter
              : (m_style & 3) == kRight ? Qt::AlignRight
                                        : Qt::AlignLeft;
  if (m_style & kCenterImage)
    flags |= Qt::AlignVCenter | Qt::TextSingleLine;
  else
    flags |= Qt::AlignTop | Qt::TextWordWrap;
  painter.drawText(area, flags, m_text);
}

void CCColorStatic::SetHover(bool inside) {
  // Rebuilds only when the pointer crosses the edge, so moves within the label cause no repaint.
  if (inside != m_bHover)
    RebuildFont(inside);
  m_bHover = inside;
}

void CCColorStatic::mouseMoveEvent(QMouseEvent* event) {
  if (m_bLink)
    SetHover(rect().contains(event->position().toPoint()));
  QWidget::mouseMoveEvent(event);
}

void CCColorStatic::leaveEvent(QEvent* event) {
  if (m_bLink)
    SetHover(false);
  QWidget::leaveEvent(event);
}

void CCColorStatic::mouseReleaseEvent(QMouseEvent* event) {
  // A click is a left release inside the label, link or not; dragging off before releasing cancels
  // it.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    Q_EMIT clicked();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace gui::controls
