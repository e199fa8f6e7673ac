/*
 * Measures the texts of a widget tree against the room their controls have and collects one line
 * for each that is cut off. TextsThatDoNotFit searches the tree for tables, labels and buttons,
 * passes over hidden ones, and hands the others to a check for their kind. The checks append to
 * one shared list, so an empty result means that no fault was found. Sizes are read as they stand,
 * so the layout must have been applied before the call. SaveWindowPicture stands apart and renders
 * the window to a file.
 */
#include "testprog/testing/TextFit.h"

#include <QAbstractButton>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QTableWidget>

#include "testprog/TableCells.h"

namespace testprog::testing {
namespace {

bool Shown(const QWidget* widget, const QWidget* root) {
  // Asks whether the widget would show once its window does, so the checks also work on a window
  // that is not on screen yet.
  return widget->isVisibleTo(root->window());
}

// Falls back to the class name so that a control without an object name can still be told by its
// kind.
QString Name(const QWidget* widget) {
  return widget->objectName().isEmpty() ? QString::fromUtf8(widget->metaObject()->className())
                                        : widget->objectName();
}

// Headers are judged by the header's own size hint and cells by CellWidthFor, each against the
// current column width. Hidden columns are skipped, and so are the header texts when the whole
// header is hidden.
void CheckTable(const QTableWidget& table, QStringList& faults) {
  const QHeaderView& header = *table.horizontalHeader();
  for (int column = 0; column < table.columnCount(); ++column) {
    if (table.isColumnHidden(column))
      continue;
    const int room = table.columnWidth(column);
    if (!header.isHidden() && header.sectionSizeHint(column) > header.sectionSize(column)) {
      const QTableWidgetItem* head = table.horizontalHeaderItem(column);
      // A column may have no header item; the fault then carries an empty text.
      faults << QStringLiteral("%1 header %2 (%3, needs %4): %5")
                    .arg(Name(&table))
                    .arg(column)
                    .arg(header.sectionSize(column))
                    .arg(header.sectionSizeHint(column))
                    .arg(head ? head->text() : QString());
    }
    for (int row = 0; row < table.rowCount(); ++row) {
      const QString text = CellText(table, row, column);
      const int needed = CellWidthFor(table, text);
      if (!text.isEmpty() && needed > room)
        faults << QStringLiteral("%1 cell %2,%3 (%4, needs %5): %6")
                      .arg(Name(&table))
                      .arg(row)
                      .arg(column)
                      .arg(room)
                      .arg(needed)
                      .arg(text);
    }
  }
}

void CheckLabel(const QLabel& label, QStringList& faults) {
  const QRect room = label.contentsRect();
  const QString text = label.text();
  const QFontMetrics metrics = label.fontMetrics();
  // A wrapping label fits when the height it needs at its present width is there; any other label
  // needs room for its text on one line, in width and in height.
  const bool fits = label.wordWrap() ? label.heightForWidth(label.width()) <= label.height()
                                     : metrics.horizontalAdvance(text) <= room.width() &&
                                           metrics.height() <= room.height();
  if (!fits)
    faults << QStringLiteral("label %1 (%2x%3): %4")
                  .arg(Name(&label))
                  .arg(room.width())
                  .arg(room.height())
                  .arg(text);
}

void CheckButton(const QAbstractButton& button, QStringList& faults) {
  // The size hint covers the button's frame and margins as well as its text. A button of exactly
  // that size passes.
  const QSize needed = button.sizeHint();
  if (needed.width() > button.width() || needed.height() > button.height())
    faults << QStringLiteral("button %1 (%2x%3, needs %4x%5): %6")
                  .arg(Name(&button))
                  .arg(button.width())
                  .arg(button.height())
                  .arg(needed.width())
                  .arg(needed.height())
                  .arg(button.text());
}

}  // namespace

QStringList TextsThatDoNotFit(const QWidget* root) {
  QStringList faults;
  // findChildren goes through all levels below root but does not return root itself, so a label or
  // table passed as root is not checked.
  for (const auto* table : root->findChildren<QTableWidget*>()) {
    if (Shown(table, root))
      CheckTable(*table, faults);
  }
  for (const auto* label : root->findChildren<QLabel*>()) {
    if (Shown(label, root) && !label->text().isEmpty())
      CheckLabel(*label, faults);
  }
  for (const auto* button : root->findChildren<QAbstractButton*>()) {
    if (Shown(button, root) && !button->text().isEmpty())
      CheckButton(*button, faults);
  }
  return faults;
}

bool SaveWindowPicture(QWidget& window, const QString& folder, const QString& name) {
  QDir dir(folder);
  // Creates the folder with any missing parents. Its result is not looked at, since saving fails
  // anyway when the folder is not there.
  dir.mkpath(QStringLiteral("."));
  return window.grab().save(dir.filePath(name + QStringLiteral(".png")));
}

}  // namespace testprog::testing
