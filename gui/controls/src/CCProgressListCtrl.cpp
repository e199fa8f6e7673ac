/*
 * A tree widget used as a flat list whose rows can carry a progress bar. The map holds one entry
 * for a row number, and the entry's destructor deletes the bar, so erasing an entry is what takes
 * a bar off the screen. Rows have to exist before InsertProgress is called for them.
 */
#include "gui/controls/CCProgressListCtrl.h"

#include <QHeaderView>

namespace gui::controls {

CCProgressListCtrl::CCProgressEntry::~CCProgressEntry() {
  delete m_progress;  // a child of the list's viewport: deleting it removes it from its cell
}

CCProgressListCtrl::CCProgressListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setItemsExpandable(false);
}

CCProgressListCtrl::~CCProgressListCtrl() {
  // The bars go before the base class destroys the viewport, their parent, so none is deleted
  // twice.
  m_mapEntries.clear();
}

int CCProgressListCtrl::InsertItem(const QStringList& texts) {
  addTopLevelItem(new QTreeWidgetItem(texts));
  return topLevelItemCount() - 1;
}

void CCProgressListCtrl::InsertProgress(int item) {
  if (item < 0 || item >= topLevelItemCount())
    return;
  m_mapEntries.erase(item);  // its bar goes with it, so no bar is left without an owner
  auto entry = std::make_unique<CCProgressEntry>(item, m_nProgressColumn);
  auto* bar = new QProgressBar;
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setContentsMargins(0, 0, 0, 1);
  entry->m_progress = bar;
  setItemWidget(topLevelItem(item), m_nProgressColumn, bar);
  m_mapEntries[item] = std::move(entry);
}

CCProgressListCtrl::CCProgressEntry* CCProgressListCtrl::Lookup(int item) const {
  auto it = m_mapEntries.find(item);
  return it == m_mapEntries.end() ? nullptr : it->second.get();
}

bool CCProgressListCtrl::DeleteAllItems() {
  m_mapEntries.clear();
  // From the last row up, so that the numbers of the rows still to be taken do not shift.
  for (int row = topLevelItemCount() - 1; row >= 0; --row)
    delete takeTopLevelItem(row);
  return m_mapEntries.empty() && topLevelItemCount() == 0;
}

}  // namespace gui::controls
