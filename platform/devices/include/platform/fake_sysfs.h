// Fake sysfs trees for tests of what reads devices: buses whose device lists link into a device
// tree, as the kernel lays them out.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace platform::testing {

class FakeSysfs {
 public:
  explicit FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {}

  // A device `name` on `bus` with its attribute files ("modalias", "class", "product", ...);
  // `parent` is a folder of the device tree below "devices" it hangs off. A "driver" attribute
  // becomes a link to a driver folder of that name. The device's folder.
  std::filesystem::path AddDevice(const std::string& bus, const std::string& name,
                                  const std::map<std::string, std::string>& attributes,
                                  const std::string& parent = "fake0");
  // Removes the device's folder and leaves its bus entry dangling, as a device that went away
  // between listing and reading leaves it.
  void RemoveDevice(const std::string& bus, const std::string& name);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace platform::testing
