#include "gui/controls/WrappingItemDelegate.h"

#include <QHeaderView>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace gui::controls {

WrappingItemDelegate::WrappingItemDelegate(QTreeView* view)
    : QStyledItemDelegate(view), m_view(view) {
  view->setWordWrap(true);
  view->setUniformRowHeights(false);
  view->setItemDelegate(this);
  // The view measures its rows once; a column that grows or shrinks changes their heights.
  connect(view->header(), &QHeaderView::sectionResized, this, [this] {
    if (m_layoutPending)
      return;
    m_layoutPending = true;
    QTimer::singleShot(0, this, [this] {
      m_layoutPending = false;
      m_view->doItemsLayout();
    });
  });
}

int WrappingItemDelegate::ItemWidth(const QModelIndex& index) const {
  int width = m_view->header()->sectionSize(index.column());
  if (index.column() == 0) {
    // The tree's column holds the indentation of the item's level (and of the root's branches).
    int depth = m_view->rootIsDecorated() ? 1 : 0;
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
      ++depth;
    width -= depth * m_view->indentation();
  }
  return std::max(width, 1);
}

QSize WrappingItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
  // The view asks without a room for the item (its width -1); its text wraps in the width it
  // is drawn in, and the style wraps only in a room that has a height as well.
  QStyleOptionViewItem wrapped(option);
  wrapped.rect.setWidth(ItemWidth(index));
  wrapped.rect.setHeight(std::max(option.rect.height(), 1));
  wrapped.features |= QStyleOptionViewItem::WrapText;
  return QStyledItemDelegate::sizeHint(wrapped, index);
}

}  // namespace gui::controls
