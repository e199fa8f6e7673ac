// The cells of a dialog's list (a QTableWidget whose rows the program fills): read as text, an
// empty text for a cell never set; written, the cell made when it is not there yet.
#pragma once

#include <QString>

class QTableWidget;

namespace testprog {

QString CellText(const QTableWidget& table, int row, int column);
void SetCellText(QTableWidget& table, int row, int column, const QString& text);

}  // namespace testprog
