// Instance slots as exclusive locks on owner-only files in private folders of the run tree.
#include "wmiconfig/InstanceCells.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/machine.h"
#include "platform/private_files.h"
#include "trace/CCVeskTrace.h"

namespace qantel {
namespace {

const char* FileName(InstanceKind kind) {
  return kind == InstanceKind::kNormal ? "Qantel.instance" : "Qantel.system-instance";
}

// run/qantel for root and the machine root's owner; run/users/<uid> (0700) for anyone else.
std::filesystem::path SlotFolder() {
  std::filesystem::path run = platform::MachineRunDir();
  if (platform::TrustedOwner(::geteuid())) {
    std::filesystem::path folder = run / "qantel";
    return platform::EnsurePrivateDir(folder, 0755) ? folder : std::filesystem::path();
  }
  std::filesystem::path folder = run / "users" / std::to_string(::geteuid());
  return platform::EnsurePrivateDir(folder, 0700, ::geteuid()) ? folder : std::filesystem::path();
}

bool TryLock(const platform::OwnedFd& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

}  // namespace

std::filesystem::path InstanceSlot::FileOf(InstanceKind kind) {
  std::filesystem::path folder = SlotFolder();
  return folder.empty() ? folder : folder / FileName(kind);
}

bool InstanceSlot::Acquire(InstanceKind kind) {
  std::filesystem::path file = FileOf(kind);
  if (file.empty()) {
    if (platform::TrustedOwner(::geteuid()))
      return false;
    gg_trace.Trace(2, "main", "Internal", "No instance folder of the user's own", "uid=%u, err=%d",
                   static_cast<unsigned>(::geteuid()), errno);
    return true;
  }
  platform::OwnedFd fd = platform::OpenOwnerLock(file);
  if (!fd.valid() || !TryLock(fd))
    return false;
  lock_ = std::move(fd);
  return true;
}

bool InstanceSlot::IsHeld(InstanceKind kind) {
  // Only the machine's owners run the temporary service and its starter.
  if (!platform::TrustedOwner(::geteuid()))
    return false;
  std::filesystem::path file = FileOf(kind);
  if (file.empty())
    return false;
  platform::OwnedFd fd = platform::OpenOwnerLock(file);
  if (!fd.valid())
    return false;
  if (TryLock(fd)) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return true;
}

}  // namespace qantel
