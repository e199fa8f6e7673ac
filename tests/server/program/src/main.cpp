// Quenzo, the server management test: the display platform, Qt's application, the program.
#include "quenzo/program/CQuenzoViewApp.h"
#include "testprog/ProgramMain.h"

int main(int argc, char** argv) {
  return testprog::RunDialogProgram(argc, argv, [](std::vector<std::string> arguments) {
    quenzo::program::QuenzoEnvironment environment;
    environment.arguments = std::move(arguments);
    return quenzo::program::CQuenzoViewApp(std::move(environment)).InitInstance();
  });
}
