/*
 * Gives a test a disk of a chosen size that it can run full: a tmpfs on a fresh temporary folder,
 * whose subfolders are bind-mounted over the same-named folders below a root. The constructor
 * stops at the first failure and leaves its text in error_; the destructor then undoes what was
 * mounted until there. Filling and freeing work through one open file, filler_.
 */
#include "systemtest/SmallDisk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace systemtest {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& root, const std::vector<std::string>& folders,
                     int megabytes) {
  std::string pattern = (fs::temp_directory_path() / "wendrel-disk-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp: " + std::string(std::strerror(errno));
    return;
  }
  const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
  if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "mount tmpfs: " + std::string(std::strerror(errno));
    ::rmdir(pattern.c_str());
    return;
  }
  // Set after the tmpfs is mounted, so an empty disk_ tells the other methods that there is no
  // disk.
  disk_ = pattern;
  for (const std::string& folder : folders) {
    const fs::path source = disk_ / folder;
    const fs::path target = root / folder;
    if ((::mkdir(source.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)) {
      error_ = "mkdir " + folder + ": " + std::strerror(errno);
      return;
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = "bind " + folder + ": " + std::strerror(errno);
      return;
    }
    binds_.push_back(target);
  }
}

SmallDisk::~SmallDisk() {
  Free();
  // Last mounted, first unmounted: a folder bound below another one goes before it.
  for (auto it = binds_.rbegin(); it != binds_.rend(); ++it)
    ::umount2(it->c_str(), MNT_DETACH);
  if (!disk_.empty()) {
    ::umount2(disk_.c_str(), MNT_DETACH);
    ::rmdir(disk_.c_str());
  }
}

bool SmallDisk::Fill() {
  if (disk_.empty())
    return false;
  if (filler_ < 0) {
    // Beside the machine root's folders, where nothing of the system looks.
    filler_ = ::open((disk_ / "filler").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (filler_ < 0) {
      error_ = "filler: " + std::string(std::strerror(errno));
      return false;
    }
  }
  static const std::vector<char> block(1 << 16, 0);
  // The size halves from 65536 down to 1, so smaller blocks use up what a larger one cannot; a
  // short or failed write ends the loop of its size.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(filler_, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  return true;
}

void SmallDisk::Free() {
  if (filler_ < 0)
    return;
  ::ftruncate(filler_, 0);
  ::close(filler_);
  filler_ = -1;
  ::unlink((disk_ / "filler").c_str());
}

unsigned long long SmallDisk::FreeBytes() const {
  struct statvfs st {};
  if (disk_.empty() || ::statvfs(disk_.c_str(), &st) != 0)
    return 0;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

}  // namespace systemtest
