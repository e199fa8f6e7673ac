#include "testprog/TableCells.h"

#include <QTableWidget>

namespace testprog {

QString CellText(const QTableWidget& table, int row, int column) {
  const QTableWidgetItem* item = table.item(row, column);
  return item ? item->text() : QString();
}

void SetCellText(QTableWidget& table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table.item(row, column);
  if (!item) {
    item = new QTableWidgetItem();
    table.setItem(row, column, item);
  }
  item->setText(text);
}

}  // namespace testprog
