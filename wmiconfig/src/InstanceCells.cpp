// Instance slots as exclusive locks on files in the machine's run folder.
#include "wmiconfig/InstanceCells.h"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/machine.h"

namespace qantel {
namespace {

platform::OwnedFd OpenSlotFile(InstanceKind kind) {
  std::error_code error;
  std::filesystem::path folder = platform::MachineRunDir();
  std::filesystem::create_directories(folder, error);
  std::filesystem::path file =
      folder / (kind == InstanceKind::kNormal ? "Qantel.instance" : "Qantel.system-instance");
  return platform::OwnedFd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
}

}  // namespace

bool InstanceSlot::Acquire(InstanceKind kind) {
  platform::OwnedFd fd = OpenSlotFile(kind);
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return false;
  lock_ = std::move(fd);
  return true;
}

bool InstanceSlot::IsHeld(InstanceKind kind) {
  platform::OwnedFd fd = OpenSlotFile(kind);
  if (!fd.valid())
    return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return true;
}

}  // namespace qantel
