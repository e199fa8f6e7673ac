// `sc`: the service control console tool of the platform.
#include <iostream>
#include <string>
#include <vector>

#include "sc_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = platform::scm::RunScCommand(args, std::cout, std::cerr);
  std::cout.flush();
  return platform::scm::ScExitStatus(code);
}
