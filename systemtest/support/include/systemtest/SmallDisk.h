// A small file system of the test's own (a tmpfs) under folders of the machine root, which the
// test fills to its last byte and frees again: what the system does when its disk is full.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace systemtest {

class SmallDisk {
 public:
  // Mounts a tmpfs of `megabytes` MiB beside the machine root `root` and puts each of `folders`
  // (names of folders right below `root`, made when missing) on it. See ok() and error().
  SmallDisk(const std::filesystem::path& root, const std::vector<std::string>& folders,
            int megabytes);
  // Frees the disk and unmounts it (lazily: what still has files open there keeps them).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return error_.empty(); }
  // Why it could not be made.
  const std::string& error() const { return error_; }

  // Fills the file system to its last byte; again after others freed some of it, so that it is
  // full at the moment of the call. False (with error()) when the filler cannot be written.
  bool Fill();
  // Gives the filler's space back.
  void Free();
  // The bytes still free on the file system.
  unsigned long long FreeBytes() const;

 private:
  std::filesystem::path disk_;  // where the tmpfs is mounted
  std::vector<std::filesystem::path> binds_;
  int filler_ = -1;
  std::string error_;
};

}  // namespace systemtest
