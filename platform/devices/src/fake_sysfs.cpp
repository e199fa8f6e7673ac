// Fake sysfs trees for tests.
#include "platform/fake_sysfs.h"

#include <fstream>

namespace platform::testing {

namespace fs = std::filesystem;

// Uses the throwing filesystem calls, so adding the same name to a bus twice fails on the existing
// link.
fs::path FakeSysfs::AddDevice(const std::string& bus, const std::string& name,
                              const std::map<std::string, std::string>& attributes,
                              const std::string& parent) {
  const fs::path folder = root_ / "devices" / parent / name;
  fs::create_directories(folder);
  // QueryState takes a device without this file for one that went away, so each fake device needs
  // it.
  std::ofstream(folder / "uevent") << "DEVNAME=" << name << "\n";
  for (const auto& [attribute, value] : attributes) {
    if (attribute == "driver") {
      const fs::path driver = root_ / "bus" / bus / "drivers" / value;
      fs::create_directories(driver);
      fs::create_symlink(driver, folder / "driver");
    } else {
      std::ofstream(folder / attribute) << value << "\n";
    }
  }
  const fs::path list = root_ / "bus" / bus / "devices";
  fs::create_directories(list);
  fs::create_symlink(folder, list / name);
  return folder;
}

void FakeSysfs::RemoveDevice(const std::string& bus, const std::string& name) {
  const fs::path link = root_ / "bus" / bus / "devices" / name;
  // Deletes the link's target, not the link. The dangling entry then fails to resolve in
  // EnumeratePresentDevices, which skips it.
  fs::remove_all(fs::read_symlink(link));
}

}  // namespace platform::testing
