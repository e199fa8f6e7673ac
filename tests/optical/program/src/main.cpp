// Rotavo, the optical drive test: the display platform, Qt's application, the program.
#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "rotavo/program/CRotavoApp.h"

int main(int argc, char** argv) {
  // Without a display (as under the service) the dialog runs on the offscreen platform.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  rotavo::program::RotavoEnvironment environment;
  environment.arguments.assign(argv, argv + argc);
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  return rotavo::program::CRotavoApp(environment).Run();
}
