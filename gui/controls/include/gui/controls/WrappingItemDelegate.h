// The item delegate of a tree or list view whose lines wrap at the view's width: each row is as
// tall as its text needs in the room its column leaves it (the column's width less the item's
// indentation and icon), so that a long text is read whole in the window's size, not cut off.
#pragma once

#include <QStyledItemDelegate>

class QTreeView;

namespace gui::controls {

class WrappingItemDelegate : public QStyledItemDelegate {
 public:
  // Becomes the view's delegate: turns its word wrap on and lays its rows out again whenever a
  // column's width changes.
  explicit WrappingItemDelegate(QTreeView* view);

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The width the item's text and icon have in the view.
  int ItemWidth(const QModelIndex& index) const;

 private:
  QTreeView* m_view;
  bool m_layoutPending = false;
};

}  // namespace gui::controls
