/*
 * Paints a bitmap button whose look follows m_nState, a value the mouse handlers and SetState
 * change. LoadBitmaps stores the pictures and the title's layout, and paintEvent picks the set for
 * the state, has LayoutTitle place the title, then draws bitmap, pieces and text. With pieces, the
 * true width is known only after the title is measured, so painting itself stores m_nWidth and
 * calls SizeToContent. Until then the size rests on the text width given by the caller.
 */
#include "gui/controls/CCHoverButton.h"

#include <algorithm>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "trace/CCVeskTrace.h"

namespace gui::controls {

namespace {

constexpr int kEndPieceWidth = 7;

// The title's font: 9 points of the user interface face, whatever the layout measured.
QFont TitleFont(int pixel_size = 0) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  if (pixel_size > 0)
    font.setPixelSize(pixel_size);
  else
    font.setPointSize(9);
  return font;
}

// The part of `pixmap` from its top left corner that `extent` covers, copied unscaled to `at`.
void CopyPixmap(QPainter& painter, QPoint at, const QPixmap& pixmap, QSize extent) {
  // The smaller of extent and pixmap wins: a 100 pixel bitmap on a 120 pixel button leaves the
  // last 20 columns unpainted.
  const QRect source = QRect(QPoint(0, 0), extent).intersected(pixmap.rect());
  if (!source.isEmpty())
    painter.drawPixmap(QRect(at, source.size()), pixmap, source);
}

}  // namespace

CCHoverButton::CCHoverButton(QWidget* parent) : QAbstractButton(parent) {
  // Hovering needs moves reported with no button held.
  setMouseTracking(true);
}

void CCHoverButton::FreeBitmaps() {
  for (CCBitmapEx* b : {&m_bmpButtonDown, &m_bmpButtonHover, &m_bmpButtonUp, &m_bmpButtonDisabled,
                        &m_bmpStartDown, &m_bmpStartHover, &m_bmpStartUp, &m_bmpStartDisabled,
                        &m_bmpEndDown, &m_bmpEndHover, &m_bmpEndUp, &m_bmpEndDisabled})
    b->DeleteObject();
}

// Since the old bitmaps go first, a failure leaves those loaded before it in place beside the
// previous title and text rectangle.
bool CCHoverButton::LoadBitmaps(const Bitmaps& bitmaps, QRect text_rect, const QString& title,
                                int text_width, bool navigate) {
  gg_trace.Trace(TRACE_LEVEL_VERBOSE, "CCHoverButton::LoadBitmaps", "Internal", "",
                 "sTitle: %s, fNavigate: %d", title.toUtf8().constData(), navigate ? 1 : 0);
  FreeBitmaps();
  const std::pair<const QString*, CCBitmapEx*> loads[] = {
      {&bitmaps.up, &m_bmpButtonUp},
      {&bitmaps.down, &m_bmpButtonDown},
      {&bitmaps.hover, &m_bmpButtonHover},
      {&bitmaps.disabled, &m_bmpButtonDisabled},
      {&bitmaps.start_up, &m_bmpStartUp},
      {&bitmaps.start_down, &m_bmpStartDown},
      {&bitmaps.start_hover, &m_bmpStartHover},
      {&bitmaps.start_disabled, &m_bmpStartDisabled},
      {&bitmaps.end_up, &m_bmpEndUp},
      {&bitmaps.end_down, &m_bmpEndDown},
      {&bitmaps.end_hover, &m_bmpEndHover},
      {&bitmaps.end_disabled, &m_bmpEndDisabled},
  };
  for (const auto& [name, bitmap] : loads) {
    if (!name->isEmpty() && !bitmap->LoadBitmap(*name))
      return false;
  }
  m_rcText = text_rect;
  m_strTitle = title;
  m_nTextWidth = text_width;
  m_fNavigate = navigate;
  // Zero means not yet measured: SizeToContent then estimates the width until a painting with
  // pieces sets it.
  m_nWidth = 0;
  return true;
}

void CCHoverButton::SizeToContent() {
  int width = m_bmpButtonUp.Pixmap().width();
  // With a text width of 100 and a left edge of 10 the estimate is 119; once a title 60 wide has
  // been painted, the width becomes 79.
  if (!m_fNavigate && (m_bmpStartUp.IsLoaded() || m_bmpEndUp.IsLoaded()))
    width = m_nWidth != 0 ? m_nWidth : m_nTextWidth + m_rcText.left() + 9;
  int height = m_bmpButtonUp.Pixmap().height();
  gg_trace.Trace(TRACE_LEVEL_VERBOSE, "CCHoverButton::SizeToContent", "Internal", "", "iWidth: %ld",
                 static_cast<long>(width));
  resize(width, height);
}

QSize CCHoverButton::sizeHint() const {
  return m_bmpButtonUp.IsLoaded() ? m_bmpButtonUp.Pixmap().size() : QSize(105, 80);
}

// Three cases place a title: it fits; it is less than a character too wide (a two-word title
// in navigation style moves up a little); it fits on two lines. A title that fits none is
// measured again with a smaller font until one applies; below one pixel it takes two lines.
void CCHoverButton::LayoutTitle(const QString& title, int& text_top, int& extent) const {
  const int pad = m_fNavigate ? 0 : 7;
  text_top = m_rcText.top();
  QFont measuring = TitleFont();
  int pixel_size = QFontMetrics(measuring).height();
  for (;;) {
    QFontMetrics metrics(measuring);
    int w = metrics.horizontalAdvance(title);
    // The mean advance per character is the tolerance for a slight overrun; the empty title is
    // kept from dividing by zero.
    int average = title.isEmpty() ? 0 : w / static_cast<int>(title.size());
    extent = w;
    if (w <= m_nTextWidth)
      return;
    // For a width of 100, a ten-character title 108 wide averages 10 and is 8 over, so it is
    // accepted. As 8 is also at least 10 / 4 = 2, a navigation title with a space rises 8 pixels.
    if (w - m_nTextWidth < average) {
      if (m_fNavigate && title.contains(u' ') && w - m_nTextWidth >= average / 4)
        text_top = m_rcText.top() - 8;
      return;
    }
    // The two-line test counts the padding and left edge too: with width 100, left 10 and pad 7, a
    // title 150 wide needs 167 of 200 and passes, while one of 190 needs 207 and is measured again
    // smaller.
    if (w + pad + m_rcText.left() <= 2 * m_nTextWidth || pixel_size <= 1) {
      text_top = m_rcText.top() - 7;
      extent = m_nTextWidth;
      return;
    }
    measuring.setPixelSize(--pixel_size);
  }
}

void CCHoverButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const CCBitmapEx* whole = &m_bmpButtonUp;
  const CCBitmapEx* start = &m_bmpStartUp;
  const CCBitmapEx* end = &m_bmpEndUp;
  switch (m_nState) {
    case kSelected:
      whole = &m_bmpButtonDown, start = &m_bmpStartDown, end = &m_bmpEndDown;
      break;
    case kHovered:
      whole = &m_bmpButtonHover, start = &m_bmpStartHover, end = &m_bmpEndHover;
      break;
    case kDisabled:
      whole = &m_bmpButtonDisabled, start = &m_bmpStartDisabled, end = &m_bmpEndDisabled;
      break;
    default:
      break;
  }
  QString title = Title();
  gg_trace.Trace(TRACE_LEVEL_INFOCC, "CCHoverButton::DrawItem", "Internal", "", "m_strTitle: %s",
                 title.toUtf8().constData());
  // There is no fallback to the normal bitmap: a state without its own whole bitmap draws nothing,
  // title included.
  if (!whole->IsLoaded()) {
    gg_trace.Trace(TRACE_LEVEL_VERBOSE, "CCHoverButton::DrawItem", "Internal",
                   "Draw bitmap: pBitmap->GetBitmap(&bmpInfo)", "%s", "failed!");
    return;
  }
  int text_top = m_rcText.top();
  int extent = 0;
  if (!title.isEmpty())
    LayoutTitle(title, text_top, extent);
  m_lastTextTop = text_top;
  m_lastExtent = extent;

  // Every bitmap is copied 1:1 from its top left corner and clipped, never scaled: the button
  // keeps the look of its bitmap whatever its width, and a piece no taller than its bitmap.
  painter.setClipRect(rect());
  CopyPixmap(painter, QPoint(0, 0), whole->Pixmap(), size());
  // Both pieces must exist for the current state; otherwise the title is drawn straight on the
  // whole bitmap.
  bool pieces = !title.isEmpty() && !m_fNavigate && start->IsLoaded() && end->IsLoaded();
  if (pieces) {
    // Tiles the first two columns of the start piece under the title. An extent of 61 gives 30
    // strips, 60 pixels, and the end piece begins right after them; an extent of 60 makes it
    // overlap the last strip by one pixel, so no gap opens either way.
    for (int column = 0; column < extent / 2; ++column)
      CopyPixmap(painter, QPoint(m_rcText.left() + 2 * column, 0), start->Pixmap(),
                 QSize(2, m_rcText.bottom()));
    CopyPixmap(painter, QPoint(m_rcText.left() + extent - 1, 0), end->Pixmap(),
               QSize(kEndPieceWidth, m_rcText.bottom()));
    int width = extent + m_rcText.left() + 9;
    // Resizing while painting brings on another paint. The extent does not depend on the button's
    // width, so that paint finds the same value and the comparison stops the cycle.
    if (width != m_nWidth) {
      m_nWidth = width;
      SizeToContent();
    }
  }
  if (title.isEmpty())
    return;
  painter.setFont(TitleFont());
  // An unmoved top means one line here, because without navigation style LayoutTitle changes the
  // top only for two lines.
  if (pieces && text_top == m_rcText.top()) {
    // A title on one line stands in the middle of the box its pieces draw: its capitals as far
    // from the box's top as from its bottom, whatever the face's ascent and leading.
    const QFontMetrics metrics(painter.font());
    const int cap = metrics.capHeight() > 0 ? metrics.capHeight() : metrics.ascent();
    const int box = std::min(m_rcText.bottom(), height());
    // drawText places the top of the ascent, so the space above the capitals is taken off. With
    // box 40, ascent 12 and capitals 9, the top is 16 - 3 = 13 and the capitals cover 16 to 25.
    text_top = std::max(0, (box - cap + 1) / 2 - (metrics.ascent() - cap));
    m_lastTextTop = text_top;
  }
  int right = pieces ? m_rcText.left() + extent : m_rcText.right();
  QRect area(QPoint(m_rcText.left(), text_top), QPoint(right, m_rcText.bottom()));
  int flags = Qt::TextWordWrap | (m_fNavigate ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop;
  if (m_nState == kDisabled) {
    // The light copy, one pixel right and down, must come first so that the dark text lies over it
    // and looks engraved.
    painter.setPen(palette().color(QPalette::Light));
    painter.drawText(area.translated(1, 1), flags, title);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawText(area, flags, title);
  } else {
    painter.setPen(Qt::black);
    painter.drawText(area, flags, title);
  }
}

void CCHoverButton::mouseMoveEvent(QMouseEvent* event) {
  QAbstractButton::mouseMoveEvent(event);
  bool inside = rect().contains(event->position().toPoint());
  // Hovering starts from the normal state only, so a selected or disabled look survives the
  // pointer passing over it.
  if (!m_bHover && m_nState == kNormal && inside) {
    m_bHover = true;
    m_nState = kHovered;
    repaint();
  } else if (m_nState == kHovered && !inside) {
    m_nState = kNormal;
    m_bHover = false;
    repaint();
  }
}

void CCHoverButton::leaveEvent(QEvent* event) {
  // The pointer can leave without a last move outside the rectangle, so the hovered look is ended
  // here as well.
  if (m_nState == kHovered) {
    m_nState = kNormal;
    m_bHover = false;
    repaint();
  }
  QAbstractButton::leaveEvent(event);
}

void CCHoverButton::mousePressEvent(QMouseEvent* event) {
  // The selected look outlasts the release: no mouse handler here leaves kSelected, so the owner
  // must reset it through SetState and redraw.
  if (event->button() == Qt::LeftButton && m_nState != kSelected) {
    m_nState = kSelected;
    setEnabled(true);
    setDown(true);
    // Repaints before the base class emits pressed(), so the selected look is on screen before any
    // slot runs.
    repaint();
  }
  QAbstractButton::mousePressEvent(event);
}

void CCHoverButton::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    Q_EMIT doubleClicked();
    // The base class would handle a double click as another press; returning here means the second
    // press emits doubleClicked() instead of pressed().
    return;
  }
  QAbstractButton::mouseDoubleClickEvent(event);
}

}  // namespace gui::controls
