// Numbrel, the processor stress test: the display platform, Qt's application, the program.
#include <QApplication>

#include <string>
#include <vector>

#include "numbrel/program/CNumbrelApp.h"
#include "testprog/DisplayPlatform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  testprog::PrepareDisplayPlatform();
  testprog::RouteQtMessagesToTrace();
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);

  numbrel::program::NumbrelEnvironment environment;
  environment.arguments = std::move(arguments);
  numbrel::program::CNumbrelApp app(environment);
  return app.Run();
}
