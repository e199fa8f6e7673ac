// `reg`: the registry console tool of the platform.
#include <iostream>
#include <string>
#include <vector>

#include "reg_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return platform::registry::RunRegCommand(args, std::cout, std::cerr);
}
