/*
 * Gives tree items a font, colour and weight of their own and treats an item as a link by the text
 * below it. A mouse move goes through CheckLinkItem, which picks the hot item, and Underline,
 * which changes its font and the cursor. The look is kept in tables keyed by item pointer and
 * written to the item by Apply, so an item has to be forgotten before its memory is freed. A
 * tooltip appears only for text that does not fit its cell.
 */
#include "gui/controls/CCTreeCtrlEx.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QStyleOptionViewItem>
#include <QToolTip>

#include "gui/controls/WrappingItemDelegate.h"

namespace gui::controls {

namespace {

const QColor kItemBackground(236, 243, 245);

// A prefix match on the first column, so "LINKED" counts too; null gives false.
bool BeginsWithLink(const QTreeWidgetItem* item) {
  return item != nullptr && item->text(0).startsWith(QStringLiteral("LINK"));
}

}  // namespace

CCTreeCtrlEx::CCTreeCtrlEx(QWidget* parent) : QTreeWidget(parent) {
  setMouseTracking(true);
  setHeaderHidden(true);
  // A line longer than the tree is wide wraps: the window keeps its size, the text is read whole.
  new WrappingItemDelegate(this);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, kItemBackground);
  setPalette(colours);
  // The item tables are keyed by item: an item that leaves the tree (clear, a removed row)
  // leaves them too, so that no later item at the same address inherits its look.
  connect(model(), &QAbstractItemModel::modelAboutToBeReset, this, [this] { ForgetAll(); });
  connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex& parent, int first, int last) {
            // The signal comes while the rows are still in the model, so their items can still be
            // found; last is part of the range.
            for (int row = first; row <= last; ++row)
              Forget(itemFromIndex(model()->index(row, 0, parent)));
          });
}

CCTreeCtrlEx::~CCTreeCtrlEx() {
  // The tree's own destruction clears the model after this object is gone.
  disconnect(model(), nullptr, this, nullptr);
}

void CCTreeCtrlEx::ForgetAll() {
  m_mapItems.clear();
  m_bold.clear();
  m_hHotItem = nullptr;
  m_bHot = false;
  m_bUnderlined = false;
}

// The removal signal names only the topmost removed rows, so what hangs below them is dropped by
// recursion.
void CCTreeCtrlEx::Forget(QTreeWidgetItem* item) {
  if (item == nullptr)
    return;
  for (int i = 0; i < item->childCount(); ++i)
    Forget(item->child(i));
  m_mapItems.remove(item);
  m_bold.remove(item);
  if (item == m_hHotItem) {
    m_hHotItem = nullptr;
    m_bHot = false;
    m_bUnderlined = false;
  }
}

// Weight is applied last and kept in its own table, so a font set later, such as the hover
// underline, stays bold. The lookup makes an entry when there is none.
void CCTreeCtrlEx::Apply(QTreeWidgetItem* item) {
  const Color_Font& data = m_mapItems[item];
  QFont font = data.font.value_or(QTreeWidget::font());
  if (m_bold.value(item))
    font.setWeight(QFont::Bold);
  item->setFont(0, font);
  item->setForeground(0, data.color.value_or(palette().color(QPalette::WindowText)));
}

CCTreeCtrlEx::Color_Font CCTreeCtrlEx::SetItemFont(QTreeWidgetItem* item, const QFont& font) {
  Color_Font& data = m_mapItems[item];
  data.font = font;
  Apply(item);
  return data;
}

void CCTreeCtrlEx::SetItemColor(QTreeWidgetItem* item, QColor color) {
  m_mapItems[item].color = color;
  Apply(item);
}

void CCTreeCtrlEx::SetItemBold(QTreeWidgetItem* item, bool bold) {
  m_bold[item] = bold;
  Apply(item);
}

const CCTreeCtrlEx::Color_Font* CCTreeCtrlEx::ItemData(QTreeWidgetItem* item) const {
  auto it = m_mapItems.find(item);
  return it == m_mapItems.end() ? nullptr : &*it;
}

bool CCTreeCtrlEx::IsLinkItem(const QTreeWidgetItem* item) {
  if (item == nullptr || item->childCount() == 0)
    return false;
  const QTreeWidgetItem* first = item->child(0);
  return BeginsWithLink(first) || (first->childCount() > 0 && BeginsWithLink(first->child(0)));
}

// The cursor is set before the early return, so it follows the mouse even when the font needs no
// change.
void CCTreeCtrlEx::Underline(bool on) {
  viewport()->setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (on == m_bUnderlined || m_hHotItem == nullptr)
    return;
  QFont font = QTreeWidget::font();
  font.setUnderline(on);
  SetItemFont(m_hHotItem, font);
  m_bUnderlined = on;
}

// The old item loses its underline first, because Underline works on m_hHotItem and that is about
// to be replaced.
void CCTreeCtrlEx::CheckLinkItem(QTreeWidgetItem* item) {
  if (m_bHot && m_hHotItem != item) {
    Underline(false);
    m_bHot = false;
  }
  if (item == nullptr || item->childCount() == 0 || m_bHot)
    return;
  if (IsLinkItem(item)) {
    m_hHotItem = item;
    Underline(true);
    m_bHot = true;
  }
}

// For Help > LINK > file.html the result is "file.html", the first grandchild's text.
QString CCTreeCtrlEx::GetHotLinkText() const {
  if (!m_bHot || m_hHotItem == nullptr || m_hHotItem->childCount() == 0)
    return {};
  const QTreeWidgetItem* first = m_hHotItem->child(0);
  return first->childCount() > 0 ? first->child(0)->text(0) : QString();
}

// The item under the mouse is checked on every move, as the tree's info tip would; leaving a
// hot item's text removes the underline.
void CCTreeCtrlEx::mouseMoveEvent(QMouseEvent* event) {
  QPoint point = event->position().toPoint();
  QTreeWidgetItem* under = itemAt(point);
  CheckLinkItem(under);
  // itemAt also answers for a point on the item's indentation, which visualItemRect leaves out;
  // there the underline CheckLinkItem has just set is taken back in the same event.
  if (m_hHotItem != nullptr && (m_bHot || m_bUnderlined)) {
    bool inside = visualItemRect(m_hHotItem).contains(point);
    Underline(inside);
    m_bHot = inside;
  }
  QTreeWidget::mouseMoveEvent(event);
}

bool CCTreeCtrlEx::IsTextCut(QTreeWidgetItem* item) const {
  if (item == nullptr || item->text(0).isEmpty())
    return false;
  const QModelIndex index = indexFromItem(item);
  const QRect shown = visualRect(index);
  // An item without a visible rectangle, such as one below a collapsed parent, has nothing to
  // measure.
  if (!shown.isValid())
    return false;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = shown;
  const QSize needed = itemDelegateForIndex(index)->sizeHint(option, index);
  return needed.width() > shown.width() || needed.height() > shown.height();
}

bool CCTreeCtrlEx::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    QTreeWidgetItem* item = itemAt(help->pos());
    if (IsTextCut(item))
      QToolTip::showText(help->globalPos(), item->text(0), viewport(), visualItemRect(item));
    else
      QToolTip::hideText();
    // Reported as handled, so that the base class shows no tip of its own.
    return true;
  }
  return QTreeWidget::viewportEvent(event);
}

// No more moves arrive once the mouse is outside, so the underline has to end here.
void CCTreeCtrlEx::leaveEvent(QEvent* event) {
  if (m_hHotItem != nullptr) {
    Underline(false);
    m_bHot = false;
  }
  QTreeWidget::leaveEvent(event);
}

}  // namespace gui::controls
