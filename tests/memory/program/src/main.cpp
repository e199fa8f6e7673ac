// Dravik, the memory test.
#include "dravik/program/CViewApp.h"
#include "testprog/ProgramMain.h"

// The lambda moves the arguments into the environment that builds the app, then hands back what
// Run() returns.
int main(int argc, char** argv) {
  return testprog::RunDialogProgram(argc, argv, [](std::vector<std::string> arguments) {
    dravik::program::DravikEnvironment environment;
    environment.arguments = std::move(arguments);
    dravik::program::CViewApp app(environment);
    return app.Run();
  });
}
