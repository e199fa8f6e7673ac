// A test program in a process of its own, for the tool client tests:
//   ids COUNT                          take COUNT result ids, one per line ("none" for none)
//   errorlog FOLDER SECTION COUNT      append COUNT "Error.log" records as a program in FOLDER
//   errorlog-full FOLDER               append one record to a full "Logfiles" beside FOLDER: a
//                                      small tmpfs of a mount namespace of the child's own,
//                                      filled to its last byte; prints Write's result and the
//                                      error-seen flag (exit 3: no such file system here)
//   cmdline ...                        print the process's command line
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "toolclient/CErrorLog.h"
#include "toolclient/InstanceCounter.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace {

// Puts a tmpfs of a few pages over `folder` in a mount namespace that goes with this process,
// and fills it.
bool FullFolder(const std::filesystem::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0) {
    return false;
  }
  int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  while (::write(fd, block, 1) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace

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
  if (mode == "errorlog-full" && argc == 3) {
    const std::filesystem::path folder = argv[2];
    if (!FullFolder(folder.parent_path() / "Logfiles"))
      return 3;
    toolclient::ToolProgram::Instance().SetProgramFolder(folder);
    CErrorLog log;
    log.Init("DRAVIK", TRUE);
    log.SetToolError(0x601);
    const int result = log.Write("Cannot allocate physical pages !!");
    std::printf("%d %d\n", result, toolclient::ToolProgram::Instance().ErrorSeen() ? 1 : 0);
    return 0;
  }
  if (mode == "cmdline") {
    std::printf("%s\n", toolclient::ProcessCommandLine().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: toolclient_test_child ids COUNT | errorlog FOLDER SECTION COUNT\n");
  return 1;
}
