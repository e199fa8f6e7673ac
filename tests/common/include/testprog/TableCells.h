// The cells of a dialog's list (a QTableWidget whose rows the program fills): read as text, an
// empty text for a cell never set; written, the cell made when it is not there yet.
#pragma once

#include <QString>
#include <QStringList>

class QTableWidget;

namespace testprog {

QString CellText(const QTableWidget& table, int row, int column);
void SetCellText(QTableWidget& table, int row, int column, const QString& text);

// The width a cell of `table` needs to show `text` whole on one line, margins included.
int CellWidthFor(const QTableWidget& table, const QString& text);
// Widens `column` so that each of `texts` fits a cell of it whole (a column is never narrowed):
// for texts a column will show later, such as a status that changes while a test runs.
void WidenColumnFor(QTableWidget& table, int column, const QStringList& texts);
// Widens every column so that its header and the texts its cells hold now fit whole.
void WidenColumnsToContents(QTableWidget& table);
// The width `table` needs to show all of its columns side by side, frame and vertical scroll bar
// included.
int WidthForAllColumns(const QTableWidget& table);

}  // namespace testprog
