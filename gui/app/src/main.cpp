// Ostrel, the diagnostics program: the display platform, Qt's application, the program.
#include <QApplication>

#include <cstdlib>

#include "gui/controls/CCExplorer.h"
#include "ostrel/CWinYORBApp.h"

int main(int argc, char** argv) {
  // Without a display (no X and no Wayland) the program runs on the offscreen platform.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  gui::controls::PrepareBrowserEngine();
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  (void)argc;
  ostrel::CWinYORBApp app;
  return app.InitInstance();
}
