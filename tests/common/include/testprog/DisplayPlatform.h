// The Qt platform of a dialog program: without a display (no DISPLAY and no WAYLAND_DISPLAY, as
// under the service) the program runs on the offscreen platform, with the same code and timers
// and no window. Qt's own messages go to the program's trace rather than the standard error
// output of an unattended run.
#pragma once

namespace testprog {

// Sets QT_QPA_PLATFORM to "offscreen" when there is no display and the variable is not set;
// true when it did.
// Called before the QApplication is made.
bool PrepareDisplayPlatform();

// Sends Qt's debug, warning and critical messages to the trace (levels 4, 2 and 1); a fatal
// message also goes to the standard error output before Qt ends the program.
void RouteQtMessagesToTrace();

}  // namespace testprog
