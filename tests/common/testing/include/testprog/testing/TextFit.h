// Whether a dialog test program's window shows its texts whole: the cells and column headers of
// its lists, its labels and its buttons (shown ones only). One line per text that does not fit,
// naming the control, its room and the text.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace testprog::testing {

QStringList TextsThatDoNotFit(const QWidget* root);

// Saves a picture of `window` as <folder>/<name>.png, creating the folder; false when it could
// not be written.
bool SaveWindowPicture(QWidget& window, const QString& folder, const QString& name);

}  // namespace testprog::testing
