// A fake machine for the root\cimv2 provider: sysfs, procfs, udev and etc trees below a folder,
// with two disks, an optical drive, two processor packages, one memory module, a network card,
// a graphics card and a few mounted file systems.
#pragma once

#include <filesystem>
#include <string>

#include "platform/wmi/cimv2.h"

namespace platform::wmi::cimv2::testing {

class FakeMachine {
 public:
  explicit FakeMachine(std::filesystem::path root);

  const Sources& sources() const { return sources_; }
  // Real folders the fake file systems are mounted on (statvfs works there).
  std::filesystem::path DataMount() const { return root_ / "mnt/data"; }
  std::filesystem::path FastMount() const { return root_ / "mnt/fast"; }
  std::filesystem::path ShareMount() const { return root_ / "mnt/share"; }

  void File(const std::string& relative, const std::string& content);
  void Link(const std::string& relative, const std::filesystem::path& target);

 private:
  void Build();
  std::filesystem::path root_;
  Sources sources_;
};

}  // namespace platform::wmi::cimv2::testing
