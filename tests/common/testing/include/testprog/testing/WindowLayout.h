// Whether a dialog test program's shown window is its layout, as a dialog of fixed size is: as
// large as its layout asks, not to be made larger or smaller, with as much room below its
// controls as beside them, inside the window and in the frame the display gives it. One line per
// departure.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace testprog::testing {

QStringList WindowLayoutFaults(const QWidget& window);

// Shows `window` and waits, within a bound, until the display shows it and, in a run under a
// window manager (WENDREL_TEST_WINDOW_MANAGER set), until the manager has framed it; false when
// it did not happen in time.
bool ShowAndWaitForTheDisplay(QWidget& window);

// Saves the picture the display shows of `window` with its frame as
// <folder>/<name>_<platform>[_framed].png (framed under a window manager), creating the folder;
// false when it could not be written.
bool SaveScreenPicture(const QWidget& window, const QString& folder, const QString& name);

}  // namespace testprog::testing
