// Private folders and owner-only lock files of the run tree.
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace platform {

uid_t MachineOwner() {
  struct stat st {};
  if (::stat(MachineRoot().c_str(), &st) != 0)
    return static_cast<uid_t>(-1);
  return st.st_uid;
}

bool TrustedOwner(uid_t uid) {
  if (uid == 0)
    return true;
  if (::geteuid() == 0)
    return false;
  return uid != static_cast<uid_t>(-1) && uid == MachineOwner();
}

std::string MachineFolderRefusal(const std::filesystem::path& folder) {
  if (std::string why = MachineRootRefusal(); !why.empty())
    return why;
  // The machine root, and every folder from it down to `folder`: whoever owns one of them can
  // move what lies below it away and put something of their own in its place.
  const std::filesystem::path root = MachineRoot();
  std::vector<std::filesystem::path> chain{root};
  std::filesystem::path below = folder.lexically_relative(root);
  if (folder.empty()) {
    // the machine root alone
  } else if (below.empty() || *below.begin() == "..") {
    chain.push_back(folder);
  } else {
    std::filesystem::path path = root;
    for (const std::filesystem::path& part : below) {
      if (part == ".")
        continue;
      path /= part;
      chain.push_back(path);
    }
  }
  for (const std::filesystem::path& path : chain) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || TrustedOwner(st.st_uid))
      continue;
    return path.string() + " belongs to uid " + std::to_string(st.st_uid) +
           (::geteuid() == 0 ? ": root uses only a machine root and folders that root owns"
                             : ", neither root nor the machine root's owner");
  }
  return {};
}

bool EnsurePrivateDir(const std::filesystem::path& dir, mode_t mode, uid_t owner) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return false;
  // Checked, and put right, through the folder's own descriptor: never a path looked up twice.
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP)
      errno = ENOTDIR;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return false;
  bool owner_ok = owner == static_cast<uid_t>(-1) ? TrustedOwner(st.st_uid) : st.st_uid == owner;
  if (!owner_ok) {
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & 07777) != mode) {
    // Only its owner can tighten a folder (the umask may also have taken bits it needs); one
    // that others may still write cannot be used.
    if (st.st_uid == ::geteuid() || ::geteuid() == 0)
      ::fchmod(fd.get(), mode);
    if (::fstat(fd.get(), &st) != 0)
      return false;
    if ((st.st_mode & 022) != 0 && (mode & 022) == 0) {
      errno = EPERM;
      return false;
    }
  }
  return true;
}

OwnedFd OpenOwnerLock(const std::filesystem::path& file) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    OwnedFd fd(::open(file.c_str(), kFlags | O_CREAT, 0600));
    if (fd.valid()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return {};
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
          st.st_nlink == 1)
        return fd;
    } else if (errno != EACCES && errno != ELOOP && errno != EPERM && errno != ENXIO &&
               errno != EISDIR) {
      return {};
    }
    // Not a lock only we can open: anyone may hold it open already, so a new file replaces it.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return {};
    OwnedFd fresh(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fresh.valid())
      return fresh;
    if (errno != EEXIST)
      return {};
  }
  errno = EBUSY;
  return {};
}

namespace {

// Takes group and other bits off a file of the caller's own. Through an O_PATH descriptor: one
// that can hold locks would drop this process's locks on the file when it is closed.
void TightenOwnFile(const std::filesystem::path& file) {
  OwnedFd fd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0)
    return;
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  ::chmod(self.c_str(), st.st_mode & 0700);
}

}  // namespace

bool MakeOwnerOnlyDatabase(const std::filesystem::path& file) {
  OwnedFd made(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made.valid() && errno != EEXIST)
    return false;
  made.Reset();  // a new file: no lock of this process is on it yet
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    TightenOwnFile(file.string() + suffix);
  return true;
}

}  // namespace platform
