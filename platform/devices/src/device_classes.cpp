// Device classes: the class of a PCI class code or of a bus, and the class GUID, a name-based
// UUID of the class name so that every machine and every run give a class the same GUID.
#include <uuid/uuid.h>

#include <cctype>
#include <string>

#include "platform/devices.h"

namespace platform::devices {

namespace {

// The namespace of the class GUIDs; any fixed UUID would do, this one is ours.
constexpr uuid_t kClassNamespace = {0x6b, 0x1d, 0x3e, 0x52, 0x8a, 0x04, 0x4f, 0x1c,
                                    0x9d, 0x27, 0x51, 0xe0, 0x3a, 0x88, 0xc4, 0x19};

struct SubsystemClass {
  const char* subsystem;
  const char* class_name;
};

constexpr SubsystemClass kSubsystemClasses[] = {
    {"acpi", "System"},         {"pnp", "System"},
    {"platform", "System"},     {"virtio", "System"},
    {"i2c", "System"},          {"mei", "System"},
    {"cpu", "Processor"},       {"hid", "HIDClass"},
    {"serio", "HIDClass"},      {"usb", "USB"},
    {"sound", "MEDIA"},         {"scsi", "SCSIAdapter"},
    {"serial", "Ports"},        {"serial-base", "Ports"},
    {"sdio", "SDHost"},         {"mmc", "DiskDrive"},
    {"nvme", "SCSIAdapter"},    {"firewire", "1394"},
    {"bluetooth", "Bluetooth"},
};

}  // namespace

std::string ClassOfPciCode(unsigned class_code) {
  const unsigned base = (class_code >> 16) & 0xFF;
  const unsigned sub = (class_code >> 8) & 0xFF;
  switch (base) {
    case 0x00:
      return sub == 0x01 ? "Display" : "System";
    case 0x01:
      // IDE and SATA controllers have a class of their own, other storage ones are adapters.
      return sub == 0x01 || sub == 0x06 ? "hdc" : "SCSIAdapter";
    case 0x02:
    case 0x0D:
      return "Net";
    case 0x03:
      return "Display";
    case 0x04:
      return "MEDIA";
    case 0x05:
    case 0x06:
    case 0x08:
    case 0x0B:
    case 0x11:
      return "System";
    case 0x07:
      return "Ports";
    case 0x09:
      return "HIDClass";
    case 0x0C:
      if (sub == 0x00)
        return "1394";
      if (sub == 0x03)
        return "USB";
      return "System";
    default:
      return std::string();
  }
}

std::string ClassOfSubsystem(std::string_view subsystem, std::string_view hardware_id) {
  // A USB interface of the human interface class ("...ic03...") belongs to that class.
  if (subsystem == "usb" && hardware_id.find("ic03") != std::string_view::npos)
    return "HIDClass";
  for (const SubsystemClass& entry : kSubsystemClasses) {
    if (subsystem == entry.subsystem)
      return entry.class_name;
  }
  return std::string(subsystem);
}

const std::vector<ClassInfo>& KnownClasses() {
  static const std::vector<ClassInfo> kClasses = {
      {"System", "System devices"},
      {"Processor", "Processors"},
      {"Display", "Display adapters"},
      {"Net", "Network adapters"},
      {"MEDIA", "Sound, video and game controllers"},
      {"hdc", "IDE ATA/ATAPI controllers"},
      {"SCSIAdapter", "Storage controllers"},
      {"DiskDrive", "Disk drives"},
      {"Ports", "Ports (COM & LPT)"},
      {"HIDClass", "Human Interface Devices"},
      {"USB", "Universal Serial Bus controllers"},
      {"1394", "IEEE 1394 host controllers"},
      {"SDHost", "SD host adapters"},
      {"Bluetooth", "Bluetooth"},
  };
  return kClasses;
}

const ClassInfo* ClassOfGuid(const GUID& class_guid) {
  if (class_guid == GUID_NULL)
    return nullptr;
  for (const ClassInfo& info : KnownClasses()) {
    if (ClassGuid(info.name) == class_guid)
      return &info;
  }
  return nullptr;
}

GUID ClassGuid(std::string_view class_name) {
  if (class_name.empty())
    return GUID_NULL;
  std::string name(class_name);
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  uuid_t space;
  uuid_copy(space, kClassNamespace);
  uuid_t id;
  uuid_generate_sha1(id, space, name.data(), name.size());
  GUID guid{};
  guid.Data1 = (DWORD{id[0]} << 24) | (DWORD{id[1]} << 16) | (DWORD{id[2]} << 8) | id[3];
  guid.Data2 = static_cast<WORD>((id[4] << 8) | id[5]);
  guid.Data3 = static_cast<WORD>((id[6] << 8) | id[7]);
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = id[8 + i];
  return guid;
}

}  // namespace platform::devices
