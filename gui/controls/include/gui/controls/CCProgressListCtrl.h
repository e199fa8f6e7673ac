// A report list with one progress bar per row in a chosen column. The bars live in their cells,
// so they follow scrolling and column resizing.
#pragma once

#include <QProgressBar>
#include <QTreeWidget>

#include <map>
#include <memory>

namespace gui::controls {

class CCProgressListCtrl : public QTreeWidget {
  Q_OBJECT

 public:
  class CCProgressEntry {
   public:
    CCProgressEntry(int item, int sub_item) : m_nItem(item), m_nSubItem(sub_item) {}
    virtual ~CCProgressEntry();
    CCProgressEntry(const CCProgressEntry&) = delete;
    CCProgressEntry& operator=(const CCProgressEntry&) = delete;

    int m_nItem;
    int m_nSubItem;
    QProgressBar* m_progress = nullptr;  // owned by the list's cell; destroyed with the entry
  };

  explicit CCProgressListCtrl(QWidget* parent = nullptr);
  ~CCProgressListCtrl() override;

  void SetProgressColumn(int column) { m_nProgressColumn = column; }
  int ProgressColumn() const { return m_nProgressColumn; }

  // Adds a row with the given texts; its index.
  int InsertItem(const QStringList& texts);
  int GetItemCount() const { return topLevelItemCount(); }

  // Nothing when the row does not exist. A row that had a bar gets a new one; the old is
  // destroyed.
  void InsertProgress(int item);
  CCProgressEntry* Lookup(int item) const;
  // True when no row and no bar remain.
  bool DeleteAllItems();
  std::size_t ProgressCount() const { return m_mapEntries.size(); }

 private:
  int m_nProgressColumn = 0;
  std::map<int, std::unique_ptr<CCProgressEntry>> m_mapEntries;
};

}  // namespace gui::controls
