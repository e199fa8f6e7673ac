// Platvo, the hard disk test: the display platform, Qt's application, the program.
#include <QApplication>

#include <string>
#include <vector>

#include "platvo/program/CPlatvoApp.h"
#include "testprog/DisplayPlatform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  testprog::PrepareDisplayPlatform();
  testprog::RouteQtMessagesToTrace();
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  platvo::program::PlatvoEnvironment environment;
  environment.arguments = std::move(arguments);
  return platvo::program::CPlatvoApp(std::move(environment)).InitInstance();
}
