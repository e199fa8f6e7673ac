// Gathering the devices of the device information set and their texts.
#include <cstdio>
#include <cstring>
#include <vector>

#include "krellin/Krellin.h"
#include "platform/error.h"

namespace Krellin {

namespace {

// The position in the table is the problem code itself, so an entry added, dropped or moved in the
// middle renames each code after it. The last index is 50.
constexpr const char* kProblemNames[] = {
    "Everything is fine.",
    "Device not configured",
    "Service load failed",
    "Out of memory",
    "Entry has wrong type.",
    "Lacked arbitrator",
    "Boot config conflict",
    "Failed filter",
    "Devloader not found",
    "Invalid ID",
    "Failed start",
    "Device lied about its capabilities",
    "Config conflict",
    "Not verified",
    "Requires restart",
    "Reenumeration",
    "Partial log conf",
    "Unknown resource type",
    "Reinstall",
    "Registry",
    "Windows 95 only",
    "Devinst will be removed.",
    "Devinst is disabled.",
    "Devloader not ready",
    "Device does not exist.",
    "Moved",
    "Too early",
    "No valid log config",
    "Install failed",
    "Device disabled",
    "Can't share IRQ",
    "Driver failed add",
    "Disabled service",
    "Resource translation failed",
    "No soft config",
    "Device missing in BIOS table",
    "IRQ translator failed",
    "DriverEntry() failed.",
    "Driver should have unloaded.",
    "driver load unsuccessful.",
    "Error accessing driver's service key",
    "Loaded legacy service created no devices.",
    "Two devices were discovered with the same name.",
    "The drivers set the device state to \"failed.\"",
    "This device was failed post start via usermode.",
    "The devinst currently exists only in the registry.",
    "The system is shutting down.",
    "The device is offline awaiting removal.",
    "One or more drivers is blocked from loading.",
    "The system hive has grown too large.",
    "Failed to apply one or more registry properties",
};

constexpr const char* kUnknownClass = "(Unknown Class)";

}  // namespace

// Serves as the key order of the category map, and with it the order of the printed list and of
// the record ids. Equal GUIDs give false both ways, which std::map takes as the same key.
bool GuidLess::operator()(const GUID& a, const GUID& b) const {
  if (a.Data1 != b.Data1)
    return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2)
    return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3)
    return a.Data3 < b.Data3;
  // memcmp compares the bytes as unsigned, so a last byte of 0xF0 sorts after 0x01.
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

_ClassDevSetup::_ClassDevSetup()
    : m_hDevInfo(
          SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT)) {
  // SetupDiGetClassDevsA reports failure with INVALID_HANDLE_VALUE, not with null, and the
  // destructor relies on this flag to know whether there is a set to free.
  m_bInitialized = m_hDevInfo != INVALID_HANDLE_VALUE;
}

_ClassDevSetup::~_ClassDevSetup() {
  if (m_bInitialized)
    SetupDiDestroyDeviceInfoList(m_hDevInfo);
}

const char* ProblemName(ULONG problem) {
  // The code is unsigned, so the upper bound is the only check needed: 50 is still read from the
  // table, 51 falls through.
  if (problem < std::size(kProblemNames))
    return kProblemNames[problem];
  return "Unknown error";
}

std::string ProblemText(const DeviceEntry& device) {
  return std::string(ProblemName(device.problem)) + " (" + std::to_string(device.problem) + ")";
}

std::string ErrorText(const DeviceEntry& device) {
  std::string text = "Name: " + device.name + ", ";
  if (!device.vendor.empty())
    text += "Vendor: " + device.vendor + ", ";
  text += "DeviceID: [" + device.instance_id + "]";
  text += ", Problem: " + ProblemText(device);
  return text;
}

// Tries with 20 bytes first and repeats the call with the size the system asks for, until the
// value fits or another error ends it.
DWORD GetDeviceProperty(DWORD property, HDEVINFO set, SP_DEVINFO_DATA& device, std::string& text) {
  std::vector<BYTE> buffer(20, 0);
  DWORD needed = 0;
  DWORD type = 0;
  while (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), &needed)) {
    // Taken directly after the failed call, before anything else can change the thread's last
    // error.
    const DWORD error = GetLastError();
    // A size no larger than what was given would ask again for ever.
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
      text.clear();
      return error;
    }
    // If 45 bytes are needed, the 20 become 45 and the loop asks again; a value that has grown in
    // between just causes one more round.
    buffer.assign(needed, 0);
  }
  // A property with several strings, such as the hardware ids, yields its first one only. The
  // length is bounded by the buffer, so a value without a terminator is not read past its end.
  text.assign(reinterpret_cast<const char*>(buffer.data()),
              strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  return 0;
}

CONFIGRET GetDeviceInstanceId(DEVINST device, std::string& text) {
  ULONG size = 0;
  CONFIGRET result = CM_Get_Device_ID_Size(&size, device, 0);
  if (result != CR_SUCCESS)
    return result;
  // The reported size leaves out the terminator, hence the extra byte: a size of 30 gives a buffer
  // of 31, while 12 gives the minimum of 20.
  std::vector<char> buffer(std::max<std::size_t>(20, std::size_t{size} + 1), 0);
  result = CM_Get_Device_IDA(device, buffer.data(), static_cast<ULONG>(buffer.size()), 0);
  if (result == CR_SUCCESS)
    text.assign(buffer.data());
  return result;
}

// On failure the categories keep the devices gathered before the failing one, so a caller that
// must not use a partial result has to check the return value.
CONFIGRET GatherDevices(HDEVINFO set, Categories& categories, std::string* unread) {
  SP_DEVINFO_DATA data{};
  // SetupAPI checks this size to recognise the structure, so it must be set before the first
  // enumeration call.
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    DeviceEntry entry;
    std::string hardware_id;
    // The result is not looked at because a failed read leaves the text empty, and a device
    // without a hardware id is skipped either way.
    GetDeviceProperty(SPDRP_HARDWAREID, set, data, hardware_id);
    if (hardware_id.empty())
      continue;
    std::string class_name;
    GetDeviceProperty(SPDRP_DEVICEDESC, set, data, entry.name);
    GetDeviceProperty(SPDRP_MFG, set, data, entry.vendor);
    GetDeviceProperty(SPDRP_CLASS, set, data, class_name);
    entry.class_guid = data.ClassGuid;
    // The GUID stays the key even when the name is replaced: devices with a null GUID share one
    // category, while a nameless class with a GUID of its own gets a separate one.
    if (class_name.empty() || entry.class_guid == GUID_NULL)
      class_name = kUnknownClass;
    ULONG status = 0;
    ULONG problem = 0;
    CONFIGRET result = CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0);
    if (result == CR_SUCCESS)
      result = GetDeviceInstanceId(data.DevInst, entry.instance_id);
    if (result != CR_SUCCESS) {
      if (unread != nullptr)
        *unread = hardware_id;
      return result;
    }
    // A device that has gone since the set was opened counts as working instead of as a problem.
    entry.problem = problem == platform::devices::kProblemNotThere ? 0 : problem;
    // The first device of a class names its category; a later device with the same GUID is added
    // without changing that name.
    auto [category, created] = categories.try_emplace(entry.class_guid);
    if (created)
      category->second.class_name = class_name;
    category->second.devices.push_back(std::move(entry));
  }
  return CR_SUCCESS;
}

}  // namespace Krellin
