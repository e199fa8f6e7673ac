// The machine root and its standard folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/machine.h"

namespace platform {
namespace {

std::filesystem::path EnsureDir(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace

std::filesystem::path MachineRoot() {
  const char* root = std::getenv("WENDREL_MACHINE");
  if (root != nullptr && *root != '\0')
    return std::filesystem::path(root);
  // A test (or what it started) without a root of its own must not touch the machine's state:
  // it gets a folder that nobody can create, so every use of it fails.
  const char* testing = std::getenv("WENDREL_TESTING");
  if (testing != nullptr && *testing != '\0')
    return std::filesystem::path("/proc/wendrel-no-machine-root");
  return std::filesystem::path("/var/lib/wendrel");
}

std::filesystem::path MachinePath(std::string_view relative) {
  std::filesystem::path path = MachineRoot() / std::filesystem::path(relative);
  EnsureDir(path.parent_path());
  return path;
}

std::filesystem::path MachineRunDir() {
  return EnsureDir(MachineRoot() / "run");
}

std::filesystem::path MachineWindowsDir() {
  return EnsureDir(MachineRoot() / "Windows");
}

bool CallerOwnsMachine() {
  if (geteuid() == 0)
    return true;
  struct stat st {};
  std::filesystem::path root = EnsureDir(MachineRoot());
  return ::stat(root.c_str(), &st) == 0 && st.st_uid == geteuid();
}

}  // namespace platform
