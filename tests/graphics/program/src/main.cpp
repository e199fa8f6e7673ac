// Lumbro, the graphics test.
#include "lumbro/program/CLumbroApp.h"
#include "testprog/ProgramMain.h"

// The arguments move into the environment, the environment into the app; InitInstance's result
// goes back through the lambda to RunDialogProgram.
int main(int argc, char** argv) {
  return testprog::RunDialogProgram(argc, argv, [](std::vector<std::string> arguments) {
    lumbro::program::LumbroEnvironment environment;
    environment.arguments = std::move(arguments);
    return lumbro::program::CLumbroApp(std::move(environment)).InitInstance();
  });
}
