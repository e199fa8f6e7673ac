// Platvo, the hard disk test: the display platform, Qt's application, the program.
#include <QApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "platvo/program/CPlatvoApp.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland) && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  platvo::program::PlatvoEnvironment environment;
  environment.arguments = std::move(arguments);
  return platvo::program::CPlatvoApp(std::move(environment)).InitInstance();
}
