/*
 * Reads and writes table cells as text and fits column widths to them. The widening functions work
 * out a text's width with CellWidthFor and never make a column narrower. WidthForAllColumns then
 * adds up the result, so it belongs after the widening.
 */
#include "testprog/TableCells.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>

#include <algorithm>

namespace testprog {

QString CellText(const QTableWidget& table, int row, int column) {
  const QTableWidgetItem* item = table.item(row, column);
  // A cell that was never filled has no item and reads as empty text.
  return item ? item->text() : QString();
}

void SetCellText(QTableWidget& table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table.item(row, column);
  if (!item) {
    item = new QTableWidgetItem();
    // The table takes ownership of the new item.
    table.setItem(row, column, item);
  }
  item->setText(text);
}

int CellWidthFor(const QTableWidget& table, const QString& text) {
  // The item delegate keeps a focus-frame margin and one pixel on either side of the text.
  const int margin = table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1;
  // showGrid() adds one pixel for the grid line. With a margin of 3, a text 40 pixels wide needs
  // 40 + 6 + 1 = 47.
  return table.fontMetrics().horizontalAdvance(text) + 2 * margin + table.showGrid();
}

void WidenColumnFor(QTableWidget& table, int column, const QStringList& texts) {
  int width = table.columnWidth(column);
  for (const QString& text : texts)
    width = std::max(width, CellWidthFor(table, text));
  // Skips the call, and the resize signal it would bring, when nothing grew.
  if (width != table.columnWidth(column))
    table.setColumnWidth(column, width);
}

void WidenColumnsToContents(QTableWidget& table) {
  for (int column = 0; column < table.columnCount(); ++column) {
    QStringList texts;
    for (int row = 0; row < table.rowCount(); ++row)
      texts << CellText(table, row, column);
    WidenColumnFor(table, column, texts);
    const int header = table.horizontalHeader()->sectionSizeHint(column);
    if (header > table.columnWidth(column))
      table.setColumnWidth(column, header);
  }
}

int WidthForAllColumns(const QTableWidget& table) {
  // Leaves room for the vertical scroll bar whether or not it is showing.
  int width = 2 * table.frameWidth() + table.verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < table.columnCount(); ++column)
    width += table.isColumnHidden(column) ? 0 : table.columnWidth(column);
  return width;
}

}  // namespace testprog
