// `mofcomp`: the MOF compiler of the platform, storing into the machine's WMI service.
#include <iostream>
#include <string>
#include <vector>

#include "mofcomp_command.h"
#include "platform/wmi/lang/mof_client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  platform::wmi::lang::SessionMofTarget target;
  return platform::wmi::lang::RunMofcomp(args, std::cout, std::cerr, target);
}
