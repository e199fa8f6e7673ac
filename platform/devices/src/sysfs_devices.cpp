// Present devices and their state, read from the buses of a sysfs tree.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/devices.h"
#include "platform/owned_fd.h"

namespace platform::devices {

namespace fs = std::filesystem;
using platform::OwnedFd;

namespace {

// A variable that is set but empty counts as unset.
std::filesystem::path RootFromEnvironment(const char* variable, const fs::path& fallback) {
  const char* root = std::getenv(variable);
  return root != nullptr && *root != '\0' ? fs::path(root) : fallback;
}

// The first line of a sysfs attribute without its line end; false when it cannot be read.
bool ReadAttribute(const fs::path& file, std::string& text) {
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  char buffer[4096];
  ssize_t got = 0;
  // A signal can interrupt the read before any data arrives, and that is no failure of the
  // attribute. One read is enough for the first line, as long as it fits in the 4096 bytes.
  do {
    got = ::read(fd.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return false;
  text.assign(buffer, static_cast<std::size_t>(got));
  // Without a newline, find gives npos and the whole text stays. "0\n" becomes "0", the form
  // QueryState compares with.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return true;
}

// Makes an unreadable attribute look like an empty one. Code that must tell the two apart calls
// ReadAttribute itself.
std::string Attribute(const fs::path& folder, const char* name) {
  std::string text;
  return ReadAttribute(folder / name, text) ? text : std::string();
}

// An attribute of the device, or of its parent for a USB interface, which carries the names
// and the authorisation on the device it belongs to.
std::string DeviceAttribute(const Device& device, const char* name) {
  std::string text = Attribute(device.path, name);
  // This relies on device.path being the resolved folder. The parent of the bus's link would be
  // the bus's list, not the USB device.
  if (text.empty() && device.subsystem == "usb")
    text = Attribute(device.path.parent_path(), name);
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Takes the first name that is not empty, in the order of the list. Failing that, a PCI device
// with vendor 0x1234 and device 0x5678 becomes "PCI device 0x1234:0x5678", and one without those
// ids is called by its kernel name, as in "SERIO device serio0".
std::string Describe(const Device& device, const std::string& kernel_name) {
  for (const char* name : {"product", "name", "model", "label"}) {
    std::string text = DeviceAttribute(device, name);
    if (!text.empty())
      return text;
  }
  std::string vendor = Attribute(device.path, "vendor");
  std::string id = Attribute(device.path, "device");
  if (!vendor.empty() && !id.empty())
    return Upper(device.subsystem) + " device " + vendor + ":" + id;
  return Upper(device.subsystem) + " device " + kernel_name;
}

std::string ClassOf(const Device& device) {
  // A PCI device carries its class code as hex text, and base 16 accepts the 0x prefix: "0x030000"
  // has base class 3 and gives "Display". Without a code the bus decides.
  if (device.subsystem == "pci") {
    std::string code = Attribute(device.path, "class");
    if (!code.empty())
      return ClassOfPciCode(static_cast<unsigned>(std::strtoul(code.c_str(), nullptr, 16)));
  }
  return ClassOfSubsystem(device.subsystem, device.hardware_id);
}

}  // namespace

fs::path SysfsRoot() {
  return RootFromEnvironment("WENDREL_SYSFS_ROOT", "/sys");
}

fs::path ModulesRoot() {
  struct utsname name {};
  fs::path fallback = "/lib/modules";
  // When uname fails the fallback stays the bare /lib/modules folder.
  if (::uname(&name) == 0)
    fallback /= name.release;
  return RootFromEnvironment("WENDREL_MODULES_ROOT", fallback);
}

std::vector<Device> EnumeratePresentDevices() {
  std::vector<Device> devices;
  std::error_code ec;
  const fs::path buses = SysfsRoot() / "bus";
  std::vector<fs::path> bus_folders;
  // With an error code the iterator of a missing folder is simply empty, so a tree without buses
  // gives an empty list.
  for (const fs::directory_entry& bus : fs::directory_iterator(buses, ec))
    bus_folders.push_back(bus.path());
  // Directory order is unspecified; sorting keeps the list the same from run to run. Names compare
  // as text, so "1-10" comes before "1-2".
  std::sort(bus_folders.begin(), bus_folders.end());
  for (const fs::path& bus : bus_folders) {
    std::vector<fs::path> entries;
    std::error_code list_ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(bus / "devices", list_ec))
      entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      Device device;
      device.subsystem = bus.filename().string();
      std::error_code canonical_ec;
      // The bus lists links into the device tree; the parent of the real folder matters for
      // USB interfaces.
      device.path = fs::canonical(entry, canonical_ec);
      // The link no longer resolves when a device goes away between listing and reading, so that
      // device is left out.
      if (canonical_ec)
        continue;
      device.hardware_id = Attribute(device.path, "modalias");
      if (device.hardware_id.empty())
        continue;
      const std::string kernel_name = entry.filename().string();
      // The fields build on each other: the description needs the path and subsystem, the class
      // needs the hardware id, and the GUID needs the class name. Keep this order.
      device.instance_id = Upper(device.subsystem) + "\\" + kernel_name;
      device.description = Describe(device, kernel_name);
      device.manufacturer = DeviceAttribute(device, "manufacturer");
      device.class_name = ClassOf(device);
      device.class_guid = ClassGuid(device.class_name);
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

ModuleAliases ModuleAliases::FromText(std::string_view text) {
  ModuleAliases aliases;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // "alias <pattern> <module>"
    std::istringstream words(line);
    std::string keyword, pattern, module;
    // Comments, blank lines and lines with fewer than three words fall out here without an error.
    if (!(words >> keyword >> pattern >> module) || keyword != "alias")
      continue;
    // "pci:v00001234d*" goes into the group "pci". A pattern without a colon forms a group under
    // its whole text.
    const std::string prefix = pattern.substr(0, pattern.find(':'));
    auto group = std::find_if(aliases.by_prefix_.begin(), aliases.by_prefix_.end(),
                              [&](const auto& g) { return g.first == prefix; });
    if (group == aliases.by_prefix_.end()) {
      aliases.by_prefix_.emplace_back(prefix, std::vector<std::string>{});
      // Appending may move the vector's storage, so the old iterator cannot be used and the new
      // last element is looked up.
      group = std::prev(aliases.by_prefix_.end());
    }
    group->second.push_back(std::move(pattern));
  }
  return aliases;
}

const ModuleAliases& ModuleAliases::Installed() {
  // Read once per process, at the first call. Later changes to the files or to
  // WENDREL_MODULES_ROOT have no effect.
  static const ModuleAliases installed = [] {
    std::string text;
    for (const char* name : {"modules.alias", "modules.builtin.alias"}) {
      std::ifstream in(ModulesRoot() / name);
      std::ostringstream all;
      all << in.rdbuf();
      text += all.str();
      // Keeps the last line of one file from running into the first line of the next. A missing
      // file adds nothing but this newline.
      text += '\n';
    }
    return FromText(text);
  }();
  return installed;
}

bool ModuleAliases::Matches(std::string_view hardware_id) const {
  const std::string id(hardware_id);
  const std::string prefix = id.substr(0, id.find(':'));
  for (const auto& [group_prefix, patterns] : by_prefix_) {
    // A pattern's prefix may itself hold wildcards; such groups are always tried.
    const bool wild = group_prefix.find_first_of("*?[") != std::string::npos;
    if (group_prefix != prefix && !wild)
      continue;
    for (const std::string& pattern : patterns) {
      // The pattern has to cover the whole id, not just a part of it. With no flags set, a '*'
      // also matches slashes.
      if (::fnmatch(pattern.c_str(), id.c_str(), 0) == 0)
        return true;
    }
  }
  return false;
}

// The first condition that holds decides: gone, disabled, bound to a driver, then wanted by a
// driver. A device that is neither bound nor matched keeps status 0 and problem 0, as nothing was
// meant to drive it.
DWORD QueryState(const Device& device, const ModuleAliases& aliases, DeviceState& state) {
  state = DeviceState{};
  std::error_code ec;
  if (!fs::exists(device.path / "uevent", ec)) {
    state.problem = kProblemNotThere;
    state.status = DN_HAS_PROBLEM;
    return CR_SUCCESS;
  }
  const bool has_authorized =
      fs::exists(device.path / "authorized", ec) ||
      (device.subsystem == "usb" && fs::exists(device.path.parent_path() / "authorized", ec));
  if (device.subsystem == "usb" && has_authorized) {
    fs::path file = device.path / "authorized";
    // The device's own file wins; a USB interface without one answers for the device above it.
    if (!fs::exists(file, ec))
      file = device.path.parent_path() / "authorized";
    std::string value;
    // The file was there a moment ago, so failing to read it leaves the state unknown. The caller
    // gets a failure, not a guess.
    if (!ReadAttribute(file, value))
      return CR_FAILURE;
    if (value == "0") {
      state.problem = kProblemDisabled;
      state.status = DN_HAS_PROBLEM;
      return CR_SUCCESS;
    }
  }
  const bool bound = fs::exists(device.path / "driver", ec);
  if (bound) {
    // A bound driver settles it, so the aliases are searched only for devices without one.
    state.status = DN_DRIVER_LOADED | DN_STARTED;
  } else if (aliases.Matches(device.hardware_id)) {
    state.problem = kProblemInstallFailed;
    state.status = DN_HAS_PROBLEM;
  }
  return CR_SUCCESS;
}

}  // namespace platform::devices
