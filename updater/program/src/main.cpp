// Novrel, the online updater: the display platform, Qt's application, the program folder, the
// program.
#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "novrel/CCommandLine.h"
#include "novrel/CNovrelApp.h"
#include "novrel/QtMessages.h"
#include "updater/Program.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Without an action the program ends silently before it touches anything (the display, the
  // tracing's registry, the mutex): a call for its usage leaves the machine as it was.
  if (!novrel::CCommandLine::NamesAnAction(arguments))
    return novrel::kExitError;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
