// File systems of a test's own for the disk test: a tmpfs, or an ext4 image on a loop device,
// each unmounted (the loop device with it) and its image removed when the test lets it go. They
// need root and a mount namespace of their own, so that nothing of them is seen outside or
// outlives the test however it ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.h"

namespace platvo::testing {

// A system program by name, from the system's folders; the name itself when none has it.
inline std::string SystemProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::filesystem::path path = std::filesystem::path(folder) / name;
    if (::access(path.c_str(), X_OK) == 0)
      return path.string();
  }
  return name;
}

// Runs a system program to its end (bounded); whether it ended with 0.
inline bool RunQuietly(std::vector<std::string> args) {
  args[0] = SystemProgram(args[0]);
  return platform::testing::Run(args).exit_code == 0;
}

// Gives the calling process a mount namespace of its own, private from the system's: what it
// and its children mount stays there and goes when the last of them ends. Works only while the
// process has one thread (call it before any starts) and only as root.
inline bool OwnMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class ScratchMount {
 public:
  // A tmpfs of `megabytes` at `at`; null with the reason in `why` when it cannot be mounted.
  static std::unique_ptr<ScratchMount> Tmpfs(const std::filesystem::path& at, int megabytes,
                                             std::string* why) {
    std::filesystem::create_directories(at);
    if (!RunQuietly({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(megabytes) + "m",
                     "tmpfs", at.string()})) {
      *why = "no tmpfs can be mounted here (needs root)";
      return nullptr;
    }
    return std::unique_ptr<ScratchMount>(new ScratchMount(at, {}));
  }

  // An ext4 file system of `megabytes` in the file `image`, on a loop device at `at`.
  static std::unique_ptr<ScratchMount> Ext4Image(const std::filesystem::path& image,
                                                 const std::filesystem::path& at, int megabytes,
                                                 std::string* why) {
    std::filesystem::create_directories(at);
    if (!RunQuietly({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", image.string(),
                     std::to_string(megabytes) + "M"})) {
      *why = "no ext4 image can be made here";
      std::error_code ec;
      std::filesystem::remove(image, ec);
      return nullptr;
    }
    if (!RunQuietly({"mount", "-o", "loop", image.string(), at.string()})) {
      *why = "no loop device can be mounted here";
      std::error_code ec;
      std::filesystem::remove(image, ec);
      return nullptr;
    }
    return std::unique_ptr<ScratchMount>(new ScratchMount(at, image));
  }

  ~ScratchMount() {
    // The loop device was set up to go with its last mount.
    ::umount2(at_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!image_.empty())
      std::filesystem::remove(image_, ec);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  const std::filesystem::path& Path() const { return at_; }

 private:
  ScratchMount(std::filesystem::path at, std::filesystem::path image)
      : at_(std::move(at)), image_(std::move(image)) {}

  std::filesystem::path at_;
  std::filesystem::path image_;
};

}  // namespace platvo::testing
