/*
 * Keeps one process-wide list of displays, filled from sysfs on first use, and answers the
 * enumeration, settings and metrics calls from it. A change is either applied to the list at once
 * or parked on its display until a call with a null device name commits the parked ones. One mutex
 * guards the list; the entry points take it, because the state's own methods do not. For the
 * Direct3D adapters it also resolves displays and render nodes to sysfs device paths, which can be
 * compared as strings.
 */
#include "platform/display_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display_cards.h"
#include "platform/d3d8.h"

namespace platform::d3d8 {

namespace {

namespace fs = std::filesystem;

struct Display {
  std::string name;  // \\.\DISPLAYn
  std::string adapter;
  std::string hardware_id;
  std::string card_device;  // resolved sysfs path of the card; empty for the virtual display
  bool attached = false;
  bool primary = false;
  DEVMODEA current{};
  // Set by a CDS_NORESET change and emptied by the commit; until then ENUM_REGISTRY_SETTINGS
  // returns it instead of the current mode.
  std::optional<DEVMODEA> pending;
};

fs::path SysfsRoot() {
  const char* root = std::getenv("WENDREL_SYSFS_ROOT");
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/sys");
}

// Following all symbolic links gives one spelling per device, so a connector's card and a render
// node compare equal when they are the same hardware. A path that does not exist gives an empty
// string.
std::string Resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? std::string() : resolved.string();
}

// A missing or unreadable file gives an empty line, which the callers treat as "not connected",
// "not enabled" or no mode.
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Base 16 accepts the 0x prefix that sysfs writes: "0x1a2b" gives 0x1A2B. A missing file gives 0.
unsigned ReadHex(const fs::path& file) {
  return static_cast<unsigned>(std::strtoul(ReadLine(file).c_str(), nullptr, 16));
}

// The PCI hardware id the card's PNPDeviceID starts with.
std::string HardwareId(const fs::path& pci) {
  if (!fs::exists(pci / "vendor"))
    return {};
  char text[96];
  // The subsystem device comes before the subsystem vendor. Vendor 0x1234, device 0x5678,
  // subsystem device 0x0001, subsystem vendor 0x0002 and revision 0x0a give
  // PCI\VEN_1234&DEV_5678&SUBSYS_00010002&REV_0A.
  std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X",
                ReadHex(pci / "vendor"), ReadHex(pci / "device"), ReadHex(pci / "subsystem_device"),
                ReadHex(pci / "subsystem_vendor"), ReadHex(pci / "revision"));
  return text;
}

void SetMode(DEVMODEA& mode, const std::string& name, DWORD width, DWORD height) {
  mode = DEVMODEA{};
  std::snprintf(mode.dmDeviceName, sizeof mode.dmDeviceName, "%s", name.c_str());
  mode.dmSize = sizeof(DEVMODEA);
  mode.dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  mode.dmBitsPerPel = 32;
  mode.dmPelsWidth = width;
  mode.dmPelsHeight = height;
  mode.dmDisplayFrequency = 60;
}

std::vector<Display> ReadDisplays() {
  std::vector<Display> displays;
  std::vector<fs::path> connectors;
  std::error_code ec;
  // With the error code a missing directory yields no entries instead of throwing, and the virtual
  // display below takes over.
  for (const auto& entry : fs::directory_iterator(SysfsRoot() / "class/drm", ec)) {
    const std::string name = entry.path().filename().string();
    // Connectors are named card<N>-<type>-<n>; render nodes and cards themselves are not.
    if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos) {
      connectors.push_back(entry.path());
    }
  }
  // Directory order is unspecified, so sorting keeps the display numbers stable between reads. The
  // order is textual: card10 comes before card2.
  std::sort(connectors.begin(), connectors.end());
  for (const fs::path& connector : connectors) {
    if (ReadLine(connector / "status") != "connected")
      continue;
    Display d;
    // Numbers count connected displays only, so unplugged connectors leave no gaps.
    d.name = "\\\\.\\DISPLAY" + std::to_string(displays.size() + 1);
    const std::string file = connector.filename().string();
    // The text before the first dash names the card: "card1-HDMI-A-1" gives "card1", a sibling
    // directory of the connector.
    const fs::path card = connector.parent_path() / file.substr(0, file.find('-'));
    const fs::path pci = card / "device";
    d.hardware_id = HardwareId(pci);
    d.card_device = Resolved(pci);
    // The driver link's target ends in the driver's name; without a link the card's name stands
    // in.
    d.adapter = fs::is_symlink(pci / "driver", ec)
                    ? fs::read_symlink(pci / "driver", ec).filename().string()
                    : file.substr(0, file.find('-'));
    d.attached = ReadLine(connector / "enabled") == "enabled";
    DWORD width = 1024, height = 768;
    unsigned w = 0, h = 0;
    // Only the first listed mode is read, so "1920x1080" sets that size; a line that does not
    // parse keeps 1024x768.
    if (std::sscanf(ReadLine(connector / "modes").c_str(), "%ux%u", &w, &h) == 2) {
      width = w;
      height = h;
    }
    SetMode(d.current, d.name, width, height);
    displays.push_back(std::move(d));
  }
  if (displays.empty()) {
    // A machine without a monitor renders in software on one virtual display.
    Display d;
    d.name = "\\\\.\\DISPLAY1";
    d.adapter = "Software rasterizer";
    d.hardware_id = "SOFTWARE\\LLVMPIPE";
    d.attached = true;
    SetMode(d.current, d.name, 1024, 768);
    displays.push_back(std::move(d));
  }
  // Attached displays are laid out left to right and the first becomes primary: widths of 1920 and
  // 1280 put the second at x = 1920. Detached ones take no space and stay at 0.
  LONG x = 0;
  bool primary_taken = false;
  for (Display& d : displays) {
    if (!d.attached)
      continue;
    d.primary = !primary_taken;
    primary_taken = true;
    d.current.dmPosition.x = x;
    x += static_cast<LONG>(d.current.dmPelsWidth);
  }
  return displays;
}

struct DisplayState {
  std::mutex lock;
  std::optional<std::vector<Display>> displays;

  // Call with the lock held, and keep it while using the result: ReloadDisplays destroys the list
  // that the reference, and the pointers from Find, lead into.
  std::vector<Display>& Get() {
    if (!displays)
      displays = ReadDisplays();
    return *displays;
  }
  Display* Find(const char* name) {
    for (Display& d : Get()) {
      if (name != nullptr && d.name == name)
        return &d;
    }
    return nullptr;
  }
};

DisplayState& State() {
  static DisplayState state;
  return state;
}

void Apply(Display& d, const DEVMODEA& settings) {
  // The width alone decides: it must be flagged in dmFields and be zero. A request to detach the
  // primary display is ignored, and a detach changes no other setting.
  const bool detaches = (settings.dmFields & DM_PELSWIDTH) != 0 && settings.dmPelsWidth == 0;
  if (detaches) {
    if (!d.primary)
      d.attached = false;
    return;
  }
  if (settings.dmFields & DM_POSITION)
    d.current.dmPosition = settings.dmPosition;
  if ((settings.dmFields & DM_PELSWIDTH) && settings.dmPelsWidth != 0) {
    d.current.dmPelsWidth = settings.dmPelsWidth;
  }
  if ((settings.dmFields & DM_PELSHEIGHT) && settings.dmPelsHeight != 0) {
    d.current.dmPelsHeight = settings.dmPelsHeight;
  }
  // Settings that do not detach attach the display, even if they carry only a position.
  d.attached = true;
}

}  // namespace

std::vector<std::string> DesktopDisplayCards() {
  std::lock_guard<std::mutex> guard(State().lock);
  std::vector<std::string> cards;
  for (const Display& d : State().Get()) {
    if (d.attached)
      cards.push_back(d.card_device);
  }
  return cards;
}

std::string RenderNodeDevice(const std::string& node) {
  if (node.empty())
    return {};
  // Only the file name counts: /dev/dri/renderD128 is looked up as class/drm/renderD128/device
  // under the sysfs root.
  return Resolved(SysfsRoot() / "class/drm" / fs::path(node).filename() / "device");
}

void ReloadDisplays() {
  std::lock_guard<std::mutex> guard(State().lock);
  State().displays.reset();
}

}  // namespace platform::d3d8

using platform::d3d8::State;

BOOL EnumDisplayDevicesA(const char*, DWORD index, DISPLAY_DEVICEA* device, DWORD) {
  if (device == nullptr)
    return FALSE;
  std::lock_guard<std::mutex> guard(State().lock);
  auto& displays = State().Get();
  if (index >= displays.size())
    return FALSE;
  const auto& d = displays[index];
  // The caller's size field is saved across the clearing of the structure.
  const DWORD cb = device->cb;
  *device = DISPLAY_DEVICEA{};
  device->cb = cb;
  std::snprintf(device->DeviceName, sizeof device->DeviceName, "%s", d.name.c_str());
  std::snprintf(device->DeviceString, sizeof device->DeviceString, "%s", d.adapter.c_str());
  std::snprintf(device->DeviceID, sizeof device->DeviceID, "%s", d.hardware_id.c_str());
  device->StateFlags = (d.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) |
                       (d.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return TRUE;
}

BOOL EnumDisplaySettingsA(const char* device_name, DWORD mode, DEVMODEA* settings) {
  if (settings == nullptr)
    return FALSE;
  std::lock_guard<std::mutex> guard(State().lock);
  auto* d = State().Find(device_name);
  // Numbered modes are not offered, so a caller counting up from mode 0 stops at once.
  if (d == nullptr || (mode != ENUM_CURRENT_SETTINGS && mode != ENUM_REGISTRY_SETTINGS)) {
    return FALSE;
  }
  *settings = mode == ENUM_REGISTRY_SETTINGS && d->pending ? *d->pending : d->current;
  return TRUE;
}

LONG ChangeDisplaySettingsExA(const char* device_name, DEVMODEA* settings, HWND__*, DWORD flags,
                              void*) {
  std::lock_guard<std::mutex> guard(State().lock);
  // A null name is the commit: it applies each parked change in list order and clears it. Settings
  // passed along with a null name are refused.
  if (device_name == nullptr) {
    if (settings != nullptr)
      return DISP_CHANGE_BADMODE;
    for (auto& d : State().Get()) {
      if (d.pending)
        Apply(d, *d.pending);
      d.pending.reset();
    }
    return DISP_CHANGE_SUCCESSFUL;
  }
  auto* d = State().Find(device_name);
  if (d == nullptr || settings == nullptr)
    return DISP_CHANGE_BADMODE;
  if (flags & CDS_NORESET) {
    // A second parked change replaces the first as a whole; their fields are not merged.
    d->pending = *settings;
  } else {
    Apply(*d, *settings);
  }
  return DISP_CHANGE_SUCCESSFUL;
}

LONG ChangeDisplaySettingsA(DEVMODEA* settings, DWORD flags) {
  return ChangeDisplaySettingsExA(nullptr, settings, nullptr, flags, nullptr);
}

int GetSystemMetrics(int index) {
  std::lock_guard<std::mutex> guard(State().lock);
  for (const auto& d : State().Get()) {
    if (!d.primary)
      continue;
    if (index == SM_CXSCREEN)
      return static_cast<int>(d.current.dmPelsWidth);
    if (index == SM_CYSCREEN)
      return static_cast<int>(d.current.dmPelsHeight);
  }
  // Reached when no display is primary, as when none is attached, or when the index is neither of
  // the two sizes.
  return 0;
}
