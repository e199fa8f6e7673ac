// A test program in a process of its own, for the tool client tests:
//   ids COUNT                          take COUNT result ids, one per line ("none" for none)
//   errorlog FOLDER SECTION COUNT      append COUNT "Error.log" records as a program in FOLDER
//   cmdline ...                        print the process's command line
#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolclient/CErrorLog.h"
#include "toolclient/InstanceCounter.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ids" && argc == 3) {
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      const DWORD id = toolclient::TakeNextFreeId(toolclient::kResultCounter);
      if (id != toolclient::kNoFreeId) {
        std::printf("%lu\n", static_cast<unsigned long>(id));
      } else {
        std::printf("none\n");
      }
    }
    return 0;
  }
  if (mode == "errorlog" && argc == 5) {
    toolclient::ToolProgram::Instance().SetProgramFolder(argv[2]);
    CErrorLog log;
    log.Init(argv[3], TRUE);
    int count = std::atoi(argv[4]);
    std::string filler(300, 'x');
    for (int i = 0; i < count; ++i) {
      log.SetToolError(static_cast<DWORD>(i));
      if (log.Write("%s record %d %s", argv[3], i, filler.c_str()) != 0)
        return 2;
    }
    return 0;
  }
  if (mode == "cmdline") {
    std::printf("%s\n", toolclient::ProcessCommandLine().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: toolclient_test_child ids COUNT | errorlog FOLDER SECTION COUNT\n");
  return 1;
}
