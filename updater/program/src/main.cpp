// Novrel, the online updater: the display platform, Qt's application, the program folder, the
// program.
#include <QApplication>

#include <cstdlib>
#include <filesystem>

#include "novrel/CNovrelApp.h"
#include "novrel/QtMessages.h"
#include "updater/Program.h"

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  std::error_code ec;
  novrel::Program().folder =
      std::filesystem::canonical("/proc/self/exe", ec).parent_path().string();
  novrel::Program().messages = std::make_shared<novrel::QtMessages>();
  novrel::CNovrelApp app;
  app.InitInstance(arguments);
  return app.ExitInstance();
}
