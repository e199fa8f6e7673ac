// The machine's present devices as the device manager shows them, read from sysfs: every device
// of a bus that has a hardware id (its modalias), with its description, manufacturer, device
// class and problem code. The C++ interface comes first; the setup and configuration manager
// entry points the check tools call follow.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "platform/types.h"

namespace platform::devices {

// The sysfs tree devices are read from: WENDREL_SYSFS_ROOT, else /sys.
std::filesystem::path SysfsRoot();
// The folder of "modules.alias" (and "modules.builtin.alias"): WENDREL_MODULES_ROOT, else
// /lib/modules/<running kernel release>.
std::filesystem::path ModulesRoot();

// Problem codes of the configuration manager that sysfs can tell.
inline constexpr ULONG kProblemNone = 0;
inline constexpr ULONG kProblemDisabled = 22;       // a USB device with authorized = 0
inline constexpr ULONG kProblemNotThere = 24;       // the device went away
inline constexpr ULONG kProblemInstallFailed = 28;  // a driver matches it, none is bound

// One present device with a hardware id.
struct Device {
  std::filesystem::path path;  // its sysfs folder
  std::string subsystem;       // the bus it sits on
  std::string instance_id;     // "<BUS>\<kernel name>", unique on the machine
  std::string hardware_id;     // the modalias
  std::string description;
  std::string manufacturer;  // empty when the device does not name one
  std::string class_name;    // empty when no class is known
  GUID class_guid{};         // GUID_NULL when no class is known
};

// The devices of every bus, ordered by bus and kernel name; devices without a modalias are left
// out. Nothing for a tree without buses.
std::vector<Device> EnumeratePresentDevices();

// The device class of a PCI class code (0xCCSSPP) or of a bus; empty when none is known.
std::string ClassOfPciCode(unsigned class_code);
std::string ClassOfSubsystem(std::string_view subsystem, std::string_view hardware_id);
// A device class the device list gives, with the description the device manager shows for it.
struct ClassInfo {
  const char* name;
  const char* description;
};
// Every class of ClassOfPciCode and ClassOfSubsystem, in a fixed order (a class image list's).
const std::vector<ClassInfo>& KnownClasses();
// The known class of a class GUID; null for any other.
const ClassInfo* ClassOfGuid(const GUID& class_guid);

// A stable name-based GUID for a class name (the same for any letter case); GUID_NULL for an
// empty name.
GUID ClassGuid(std::string_view class_name);

// The patterns of the kernel modules' aliases: which hardware ids some driver would take.
class ModuleAliases {
 public:
  // From ModulesRoot(); empty when there are no alias files.
  static const ModuleAliases& Installed();
  static ModuleAliases FromText(std::string_view text);
  bool Matches(std::string_view hardware_id) const;

 private:
  // Patterns grouped by the bus prefix before the first ':' so that a match tries few of them.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_prefix_;
};

struct DeviceState {
  ULONG status = 0;   // DN_* flags
  ULONG problem = 0;  // 0 for none
};

// The state of a device now: not there (24) when its folder is gone, disabled (22), install
// failed (28) or none. A configuration manager result: CR_SUCCESS, or CR_FAILURE when the
// device's state files cannot be read.
DWORD QueryState(const Device& device, const ModuleAliases& aliases, DeviceState& state);

}  // namespace platform::devices

// ---- Setup and configuration manager entry points ----

using HDEVINFO = HANDLE;
using DEVINST = DWORD;
using CONFIGRET = DWORD;

inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;

inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;

inline constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
inline constexpr DWORD SPDRP_CLASS = 0x00000007;
inline constexpr DWORD SPDRP_CLASSGUID = 0x00000008;
inline constexpr DWORD SPDRP_MFG = 0x0000000B;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;

inline constexpr CONFIGRET CR_SUCCESS = 0x00000000;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000D;
inline constexpr CONFIGRET CR_FAILURE = 0x00000013;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001A;

inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DEVINST DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// A snapshot of the present devices (flags must include DIGCF_PRESENT; a class filter is not
// offered), of one enumerator (the instance id's part before its backslash, any case) when one
// is named. INVALID_HANDLE_VALUE on failure. SetupDiDestroyDeviceInfoList releases it.
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, LPCSTR enumerator, HANDLE window,
                              DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// FALSE with ERROR_NO_MORE_ITEMS past the last device; cbSize must be set.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
// Text properties (the hardware id as a multi-string); FALSE with ERROR_INSUFFICIENT_BUFFER and
// *required_size when the buffer is too small, ERROR_INVALID_DATA when the device has no such
// property.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                       PDWORD value_type, BYTE* buffer, DWORD size,
                                       PDWORD required_size);

// The device's instance id; FALSE with ERROR_INSUFFICIENT_BUFFER and *required_size (with the
// terminator) when the buffer is too small.
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, LPSTR buffer, DWORD size,
                                 PDWORD required_size);
// The description of a known class; FALSE with ERROR_INVALID_CLASS for another GUID and with
// ERROR_INSUFFICIENT_BUFFER (and *required_size) when the buffer is too small.
BOOL SetupDiGetClassDescriptionA(const GUID* class_guid, LPSTR buffer, DWORD size,
                                 PDWORD required_size);

CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problem, DEVINST device, ULONG flags);
// The instance id's length without the terminator.
CONFIGRET CM_Get_Device_ID_Size(ULONG* length, DEVINST device, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST device, LPSTR buffer, ULONG length, ULONG flags);
