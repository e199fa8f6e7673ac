// Devices on the machine's buses: Win32_VideoController, Win32_1394Controller and
// Win32_PCMCIAController from the PCI devices of their classes, Win32_SoundDevice from the sound
// cards, Win32_NetworkAdapter from the network interfaces. Names come from the udev database.
#include <algorithm>

#include "collectors.h"

namespace platform::wmi::cimv2 {
namespace {

// device_class is the PCI class code in three bytes: base class, subclass and programming
// interface. 0x060700 is base class 06, subclass 07, interface 00.
struct PciDevice {
  std::string slot;  // "0000:00:02.0"
  fs::path dir;
  std::uint64_t device_class = 0;
  std::map<std::string, std::string> udev;
};

// Reads the bus afresh on each call. A device whose class cannot be read gets 0, which matches
// none of the codes looked for in this file, so it is passed over.
std::vector<PciDevice> PciDevices(const Sources& sources) {
  std::vector<PciDevice> out;
  fs::path root = sources.sys / "bus/pci/devices";
  for (const std::string& slot : ListFolder(root)) {
    PciDevice d;
    d.slot = slot;
    d.dir = root / slot;
    d.device_class = ReadUnsigned(d.dir / "class", 16).value_or(0);
    // The udev database names a PCI device by subsystem and slot, as in "+pci:0000:00:02.0".
    d.udev = UdevProperties(sources, "+pci:" + slot);
    out.push_back(std::move(d));
  }
  return out;
}

// The udev ids of the device folder a sysfs class entry points at.
std::map<std::string, std::string> UdevOfDevice(const Sources& sources, const fs::path& device) {
  // Both parts are needed to form the database id, for example "+pci:0000:00:1f.3" for a sound
  // card on the PCI bus. If one is missing the map is empty, and the callers go on to their other
  // sources for a name.
  std::optional<std::string> subsystem = LinkName(device / "subsystem");
  std::optional<std::string> name = LinkName(device);
  if (!subsystem || !name)
    return {};
  return UdevProperties(sources, "+" + *subsystem + ":" + *name);
}

// sysfs has this link only while a driver is bound to the device.
std::optional<std::string> DriverOf(const fs::path& device) {
  return LinkName(device / "driver");
}

// The PCI devices whose class code, shifted right by `shift` bits, is `class_code`.
std::vector<Instance> PciControllers(const Sources& sources, const char* className,
                                     std::uint64_t class_code, int shift) {
  std::vector<Instance> out;
  for (const PciDevice& d : PciDevices(sources)) {
    // A shift of 8 drops the programming interface and compares base class and subclass: 0x060700
    // >> 8 is 0x0607.
    if ((d.device_class >> shift) != class_code)
      continue;
    Instance inst;
    inst.className = className;
    std::optional<std::string> pnp = PnpDeviceId(d.dir);
    // DeviceID gets a value in either case, with the slot standing in as "PCI\0000:00:02.0" when
    // there is no PNP id. PNPDeviceID below is given no such substitute.
    inst.Set("DeviceID", Value::String(pnp.value_or("PCI\\" + d.slot)));
    Put(inst, "PNPDeviceID", pnp);
    std::optional<std::string> name = Property(d.udev, "ID_MODEL_FROM_DATABASE");
    Put(inst, "Name", name);
    Put(inst, "Caption", name);
    Put(inst, "Description", name);
    Put(inst, "Manufacturer", Property(d.udev, "ID_VENDOR_FROM_DATABASE"));
    inst.Set("Status", Value::String("OK"));
    out.push_back(std::move(inst));
  }
  return out;
}

// The preferred mode of the first connected output of a graphics card, as "WxH".
std::optional<std::pair<std::uint64_t, std::uint64_t>> Resolution(const fs::path& device) {
  // Two levels are searched: cards such as "card0" in the drm folder, then outputs such as
  // "card0-HDMI-A-1" inside them. An output that is not connected, or whose first mode does not
  // parse, is passed over and the next one tried.
  for (const std::string& card : ListFolder(device / "drm")) {
    if (card.rfind("card", 0) != 0)
      continue;
    for (const std::string& output : ListFolder(device / "drm" / card)) {
      if (output.rfind(card + "-", 0) != 0)
        continue;
      fs::path dir = device / "drm" / card / output;
      if (ReadText(dir / "status") != "connected")
        continue;
      std::optional<std::string> modes = ReadText(dir / "modes");
      if (!modes)
        continue;
      std::string first = modes->substr(0, modes->find('\n'));
      std::size_t x = first.find('x');
      if (x == std::string::npos)
        continue;
      auto w = ToUnsigned(first.substr(0, x));
      std::string rest = first.substr(x + 1);
      // An interlaced mode carries a suffix, so the height ends at the first character that is no
      // digit: "1920x1080i" gives 1080. Without a suffix the search returns npos and the whole
      // rest is taken.
      auto h = ToUnsigned(rest.substr(0, rest.find_first_not_of("0123456789")));
      if (w && h)
        return std::make_pair(*w, *h);
    }
  }
  return std::nullopt;
}

// The depth of the first framebuffer that reports one; a device without a framebuffer has none.
std::optional<std::uint64_t> BitsPerPixel(const fs::path& device) {
  for (const std::string& fb : ListFolder(device / "graphics")) {
    if (auto bits = ReadUnsigned(device / "graphics" / fb / "bits_per_pixel"))
      return bits;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Instance> VideoControllers(const Sources& sources) {
  std::vector<Instance> out;
  std::optional<std::string> kernel = ReadText(sources.proc / "sys/kernel/osrelease");
  unsigned index = 1;
  for (const PciDevice& d : PciDevices(sources)) {
    // Shifting by 16 leaves the base class alone, so a VGA controller (0x030000) and a 3D
    // controller (0x030200) both count.
    if ((d.device_class >> 16) != 0x03)  // display controllers
      continue;
    Instance inst;
    inst.className = "Win32_VideoController";
    // The number advances only for display controllers, so the ids run from VideoController1
    // without gaps, whatever else is on the bus.
    inst.Set("DeviceID", Value::String("VideoController" + std::to_string(index++)));
    Put(inst, "PNPDeviceID", PnpDeviceId(d.dir));
    std::optional<std::string> name = Property(d.udev, "ID_MODEL_FROM_DATABASE");
    Put(inst, "Name", name);
    Put(inst, "Caption", name);
    Put(inst, "Description", name);
    Put(inst, "VideoProcessor", name);
    Put(inst, "AdapterCompatibility", Property(d.udev, "ID_VENDOR_FROM_DATABASE"));
    inst.Set("Status", Value::String("OK"));
    std::optional<std::string> driver = DriverOf(d.dir);
    Put(inst, "InstalledDisplayDrivers", driver);
    if (driver) {
      // A driver of the kernel's own carries the kernel's version.
      std::optional<std::string> version = ReadText(sources.sys / "module" / *driver / "version");
      Put(inst, "DriverVersion", version ? version : kernel);
    }
    if (auto vram = ReadUnsigned(d.dir / "mem_info_vram_total")) {
      // The value is capped at what 32 bits hold: a card with 8 GiB, 8589934592 bytes, reports
      // 4294967295 instead of wrapping round to 0.
      inst.Set("AdapterRAM", Value::Unsigned(std::min<std::uint64_t>(*vram, 0xFFFFFFFFull)));
    }
    // Resolution, depth and mode text are set only when a connected output was found, so a card
    // without a monitor leaves them unset.
    if (auto mode = Resolution(d.dir)) {
      inst.Set("CurrentHorizontalResolution", Value::Unsigned(mode->first));
      inst.Set("CurrentVerticalResolution", Value::Unsigned(mode->second));
      std::optional<std::uint64_t> bits = BitsPerPixel(d.dir);
      Put(inst, "CurrentBitsPerPixel", bits);
      std::string text = std::to_string(mode->first) + " x " + std::to_string(mode->second);
      inst.Set("VideoModeDescription", Value::String(text));
    }
    out.push_back(std::move(inst));
  }
  std::error_code ec;
  // The folder test separates a machine whose bus has no display controller from one with no PCI
  // bus in sysfs; the latter gets an empty list. With ec given, a missing folder answers false and
  // does not throw.
  if (out.empty() && fs::is_directory(sources.sys / "bus/pci/devices", ec)) {
    // A PCI bus without a display controller: the machine renders in software, and this is the
    // controller of its one virtual display (platform/d3d8 lists it with the hardware id below).
    Instance inst;
    inst.className = "Win32_VideoController";
    inst.Set("DeviceID", Value::String("VideoController1"));
    inst.Set("PNPDeviceID", Value::String("SOFTWARE\\LLVMPIPE\\0"));
    for (const char* name : {"Name", "Caption", "Description", "VideoProcessor"})
      inst.Set(name, Value::String("Software rasterizer"));
    inst.Set("InstalledDisplayDrivers", Value::String("llvmpipe"));
    Put(inst, "DriverVersion", kernel);
    inst.Set("Status", Value::String("OK"));
    out.push_back(std::move(inst));
  }
  return out;
}

std::vector<Instance> SoundDevices(const Sources& sources) {
  std::vector<Instance> out;
  for (const std::string& card : ListFolder(sources.sys / "class/sound")) {
    // This folder also holds entries for controls and streams, such as "controlC0" and "pcmC0D0p";
    // only the cards themselves are wanted.
    if (card.rfind("card", 0) != 0)
      continue;
    fs::path device = sources.sys / "class/sound" / card / "device";
    std::error_code ec;
    // A card with no hardware behind it has no "device" link and is not listed.
    if (!fs::exists(device, ec))
      continue;
    std::map<std::string, std::string> udev = UdevOfDevice(sources, device);
    Instance inst;
    inst.className = "Win32_SoundDevice";
    std::optional<std::string> pnp = PnpDeviceId(device);
    // Without a PNP id the card's own name, such as "card0", serves as the key.
    inst.Set("DeviceID", Value::String(pnp.value_or(card)));
    Put(inst, "PNPDeviceID", pnp);
    std::optional<std::string> name = Property(udev, "ID_MODEL_FROM_DATABASE");
    if (!name) {
      // The card's long name: " 0 [PCH ]: HDA-Intel - HDA Intel PCH".
      if (auto cards = ReadBytes(sources.proc / "asound/cards")) {
        // "card0" without its first four characters leaves "0", the number that begins the card's
        // line in asound/cards.
        std::string number = card.substr(4);
        std::size_t pos = 0;
        while (pos < cards->size() && !name) {
          std::size_t end = cards->find('\n', pos);
          if (end == std::string::npos)
            end = cards->size();
          std::string line = cards->substr(pos, end - pos);
          pos = end + 1;
          std::size_t first = line.find_first_not_of(' ');
          // The blanks in " - " matter: in the sample line they skip the hyphen inside
          // "HDA-Intel", and the name becomes "HDA Intel PCH". The line must also begin, after its
          // leading blanks, with the card's number.
          std::size_t dash = line.find(" - ");
          if (first != std::string::npos && line.compare(first, number.size(), number) == 0 &&
              dash != std::string::npos) {
            name = line.substr(dash + 3);
          }
        }
      }
    }
    Put(inst, "Name", name);
    Put(inst, "Caption", name);
    Put(inst, "Description", name);
    Put(inst, "ProductName", name);
    Put(inst, "Manufacturer", Property(udev, "ID_VENDOR_FROM_DATABASE"));
    inst.Set("Status", Value::String("OK"));
    out.push_back(std::move(inst));
  }
  return out;
}

// Works in two passes: the interfaces are gathered and sorted by the kernel's ifindex first, then
// numbered from 0. Index therefore follows ifindex order and not the order of names, and it
// differs from InterfaceIndex, which is the kernel's number itself.
std::vector<Instance> NetworkAdapters(const Sources& sources) {
  struct Interface {
    std::uint64_t ifindex;
    std::string name;
  };
  std::vector<Interface> interfaces;
  fs::path root = sources.sys / "class/net";
  for (const std::string& name : ListFolder(root)) {
    // The loopback interface is no adapter.
    if (ReadUnsigned(root / name / "type") == 772)
      continue;
    interfaces.push_back({ReadUnsigned(root / name / "ifindex").value_or(0), name});
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const Interface& a, const Interface& b) { return a.ifindex < b.ifindex; });
  std::vector<Instance> out;
  std::uint64_t index = 0;
  for (const Interface& i : interfaces) {
    fs::path dir = root / i.name;
    // Network interfaces are filed in the udev database by number, so ifindex 2 is found under
    // "n2".
    std::map<std::string, std::string> udev =
        UdevProperties(sources, "n" + std::to_string(i.ifindex));
    Instance inst;
    inst.className = "Win32_NetworkAdapter";
    // DeviceID and Index must carry the same number, so the counter moves on only in the second of
    // these two lines.
    inst.Set("DeviceID", Value::String(std::to_string(index)));
    inst.Set("Index", Value::Unsigned(index++));
    inst.Set("InterfaceIndex", Value::Unsigned(i.ifindex));
    inst.Set("NetConnectionID", Value::String(i.name));
    std::optional<std::string> name = Property(udev, "ID_MODEL_FROM_DATABASE");
    // The kernel's name, such as "eth0", fills in where the database has no model.
    if (!name)
      name = i.name;
    Put(inst, "Name", name);
    Put(inst, "Caption", name);
    Put(inst, "Description", name);
    Put(inst, "ProductName", name);
    Put(inst, "Manufacturer", Property(udev, "ID_VENDOR_FROM_DATABASE"));
    std::optional<std::string> mac = ReadText(dir / "address");
    // An address made only of zeros and colons means that the interface has none, so MACAddress
    // stays unset.
    if (mac && mac->find_first_not_of("0:") != std::string::npos) {
      std::string upper = *mac;
      for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      inst.Set("MACAddress", Value::String(upper));
    }
    // Hardware type 1 is Ethernet in the kernel's numbering; wireless interfaces usually report it
    // too.
    if (ReadUnsigned(dir / "type") == 1)
      inst.Set("AdapterType", Value::String("Ethernet 802.3"));
    std::error_code ec;
    // The "device" link is there only when a device stands behind the interface. Bridges and
    // tunnels lack it, and so get neither a PNP id nor a service name.
    bool physical = fs::exists(dir / "device", ec);
    inst.Set("PhysicalAdapter", Value::Boolean(physical));
    if (physical) {
      Put(inst, "PNPDeviceID", PnpDeviceId(dir / "device"));
      Put(inst, "ServiceName", DriverOf(dir / "device"));
    }
    std::optional<std::string> state = ReadText(dir / "operstate");
    std::optional<std::uint64_t> carrier = ReadUnsigned(dir / "carrier");
    // Bit 0 of the flags is IFF_UP, the administrative state: it tells that the interface was
    // switched on, not that it has a link. 0x1003 is up, 0x1002 is down.
    bool up = (ReadUnsigned(dir / "flags", 16).value_or(0) & 0x1) != 0;
    inst.Set("NetEnabled", Value::Boolean(up));
    // Some drivers leave operstate at "unknown", and then the carrier decides. The order of the
    // tests matters: an interface with no working link is disconnected (0) if it is switched off,
    // and only one that is switched on reports missing media (7).
    if (state == "up" || (state == "unknown" && carrier == 1)) {
      inst.Set("NetConnectionStatus", Value::Unsigned(2));  // connected
    } else if (!up) {
      inst.Set("NetConnectionStatus", Value::Unsigned(0));  // disconnected
    } else {
      inst.Set("NetConnectionStatus", Value::Unsigned(7));  // media disconnected
    }
    // "speed" is in Mbit/s; it reads as -1 or fails while there is no link.
    if (auto speed = ReadUnsigned(dir / "speed"); speed && *speed > 0 && *speed < 0xFFFFFFFFull)
      inst.Set("Speed", Value::Unsigned(*speed * 1000000));
    inst.Set("Status", Value::String("OK"));
    out.push_back(std::move(inst));
  }
  return out;
}

std::vector<Instance> PcmciaControllers(const Sources& sources) {
  // PCMCIA and CardBus bridges.
  std::vector<Instance> out = PciControllers(sources, "Win32_PCMCIAController", 0x0605, 8);
  // PciControllers compares with a single code, so the two kinds of bridge take two passes, with
  // the PCMCIA bridges (0x0605) placed ahead of the CardBus ones (0x0607).
  std::vector<Instance> cardbus = PciControllers(sources, "Win32_PCMCIAController", 0x0607, 8);
  out.insert(out.end(), cardbus.begin(), cardbus.end());
  return out;
}

// 0x0C00 is the FireWire subclass of the serial bus controllers. The shift ignores the programming
// interface, so an OHCI controller, 0x0C0010, matches as well.
std::vector<Instance> FirewireControllers(const Sources& sources) {
  return PciControllers(sources, "Win32_1394Controller", 0x0C00, 8);
}

}  // namespace platform::wmi::cimv2
