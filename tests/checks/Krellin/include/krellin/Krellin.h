// The device manager check: every present device with a hardware id, grouped by device class;
// a device with a problem becomes a warning of its class's single-test record (and, on request,
// an "Error.log" record), or, with "nowmi", a line of the printed device list.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "checks/Helper.h"
#include "platform/com/guid.h"
#include "platform/devices.h"
#include "platform/types.h"

namespace Krellin {

inline constexpr const char* kToolName = "Krellin";
inline constexpr WORD kDefaultTestId = 0x800;
inline constexpr DWORD kToolErrorBase = 0xF00;
inline constexpr int kExitFailure = -1;

struct DeviceEntry {
  std::string instance_id;
  std::string name;
  std::string vendor;
  GUID class_guid{};
  ULONG problem = 0;
};

struct DeviceCategory {
  std::string class_name;
  std::vector<DeviceEntry> devices;
};

// Data1, Data2, Data3 as unsigned numbers, then the bytes of Data4; the first difference decides.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const;
};

using Categories = std::map<GUID, DeviceCategory, GuidLess>;

// The held device information set of all present devices.
class _ClassDevSetup : public Helper::_Initializer {
 public:
  _ClassDevSetup();
  ~_ClassDevSetup() override;
  bool IsInitialized() const override { return m_bInitialized; }
  HDEVINFO Handle() const { return m_hDevInfo; }

 private:
  HDEVINFO m_hDevInfo;
};

// The name of a configuration manager problem code ("Unknown error" for one not known).
const char* ProblemName(ULONG problem);

// The error text of a device: "Name: ..., [Vendor: ..., ]DeviceID: [...], Problem: ... (n)".
std::string ErrorText(const DeviceEntry& device);
// The problem part after "Problem: ", as the list and the error text show it.
std::string ProblemText(const DeviceEntry& device);

struct Settings {
  bool any_argument = false;
  bool question = false;
  bool createlog = false;
  bool nowmi = false;
  WORD test_id = kDefaultTestId;
  // An id option whose value cannot be taken: the run ends with kExitFailure.
  std::string bad_option;
};
Settings ReadCommandLine(int argc, char** argv);

// A text property of a device: 0 and the text up to its first terminator, or the system error
// and an empty text.
DWORD GetDeviceProperty(DWORD property, HDEVINFO set, SP_DEVINFO_DATA& device, std::string& text);
// The instance id of a device; the configuration manager's result.
CONFIGRET GetDeviceInstanceId(DEVINST device, std::string& text);

// Groups the devices of the set by class. The configuration manager's failure to read a device's
// state or instance id ends the gathering at that device with its result (the run then reports
// nothing); `unread`, when given, gets that device's hardware id. CR_SUCCESS when all were read.
CONFIGRET GatherDevices(HDEVINFO set, Categories& categories, std::string* unread = nullptr);

// The "nowmi" list.
void PrintList(const Categories& categories, double seconds, FILE* out);

// One single-test record per category, ids test id + k in map order, each device with a
// problem a warning (and an "Error.log" record when a writer is given).
void ReportCategories(const Categories& categories, WORD test_id, CErrorLog* error_log);

// The whole program; its exit code.
int RunKrellin(int argc, char** argv);

}  // namespace Krellin
