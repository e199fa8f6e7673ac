// Instance slots as exclusive locks on owner-only files in private folders of the run tree.
#include "wmiconfig/InstanceCells.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

int InstanceSlot::Holders(InstanceKind kind) {
  // Read from the kernel's list of locks: a look that takes no lock itself, so that no other
  // instance finds its slot taken just then.
  std::filesystem::path file = FileOf(kind);
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0)
    return 0;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr)
    return 0;
  int holders = 0;
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    char kind_text[16] = {};
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*[^:]: %15s %*s %*s %*d %x:%x:%llu", kind_text, &major, &minor,
                    &inode) == 4 &&
        std::strcmp(kind_text, "FLOCK") == 0 && major == ::major(st.st_dev) &&
        minor == ::minor(st.st_dev) && inode == st.st_ino)
      ++holders;
  }
  std::fclose(locks);
  return holders;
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
