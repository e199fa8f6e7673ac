// The display platform, Qt's application, the program.
#include "testprog/ProgramMain.h"

#include <QApplication>

#include "testprog/DisplayPlatform.h"

namespace testprog {

// Sets up the environment and message handler ahead of QApplication, then runs the program with
// its own copy of the arguments.
int RunDialogProgram(int argc, char** argv,
                     const std::function<int(std::vector<std::string> arguments)>& program) {
  std::vector<std::string> arguments(argv, argv + argc);
  PrepareDisplayPlatform();
  RouteQtMessagesToTrace();
  // Qt sees only the program name. It keeps a reference to this count, which must therefore
  // outlive the application object.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  return program(std::move(arguments));
}

}  // namespace testprog
