// Rotavo, the optical drive test: the display platform, Qt's application, the program.
#include <QApplication>

#include <string>
#include <vector>

#include "rotavo/program/CRotavoApp.h"
#include "testprog/DisplayPlatform.h"

int main(int argc, char** argv) {
  testprog::PrepareDisplayPlatform();
  testprog::RouteQtMessagesToTrace();
  rotavo::program::RotavoEnvironment environment;
  environment.arguments.assign(argv, argv + argc);
  // The command line is the program's own: Qt sees only the program name.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  return rotavo::program::CRotavoApp(environment).Run();
}
