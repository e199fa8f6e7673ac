// `sc`: the service control console tool of the platform.
#include <iostream>
#include <string>
#include <vector>

#include "sc_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = platform::scm::RunScCommand(args, std::cout, std::cerr);
  std::cout.flush();
  // An exit status keeps 8 bits: a Win32 code whose low byte is 0 must not read as success.
  return code != 0 && (code & 0xFF) == 0 ? 1 : code & 0xFF;
}
