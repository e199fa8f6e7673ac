// Numbrel, the processor stress test.
#include "numbrel/program/CNumbrelApp.h"
#include "testprog/ProgramMain.h"

// Runs the app inside RunDialogProgram and returns its result; the environment gets just the
// arguments, so the program brings its own services.
int main(int argc, char** argv) {
  return testprog::RunDialogProgram(argc, argv, [](std::vector<std::string> arguments) {
    numbrel::program::NumbrelEnvironment environment;
    environment.arguments = std::move(arguments);
    numbrel::program::CNumbrelApp app(environment);
    return app.Run();
  });
}
