// Where the stand-in's answers come from. A backend answers one request at a time and raises
// events (fans, temperatures, power supplies, new log entries) through the callback it is
// started with. Backends: a scenario file (what tests run against) and the machine itself: its
// sensors in sysfs (hwmon, DMI, power supplies) and, where it has one, its BMC over IPMI.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keelwatch/Bmc.h"
#include "keelwatch/Wire.h"

namespace keelwatch {

struct Reply {
  std::uint32_t status = kStatusOk;
  std::string data;
};

// An event: the header (opcode, object, cabinet, status) and its data.
using EventCallback = std::function<void(const SipHeader& header, const std::string& data)>;

class IBackend {
 public:
  virtual ~IBackend() = default;
  virtual Reply Handle(const SipHeader& request, const std::string& data) = 0;
  // Called when a client subscribes to events; `raise` may be called from any thread until
  // StopEvents.
  virtual void StartEvents(EventCallback raise) = 0;
  virtual void StopEvents() = 0;
};

// The backend the settings choose: the scenario file named by the value "Scenario" of the
// product's Setup key (or by WENDREL_KEELWATCH_SCENARIO), else the machine.
std::unique_ptr<IBackend> CreateConfiguredBackend();

std::unique_ptr<IBackend> CreateScenarioBackend(const std::string& path);

struct MachineSettings {
  std::string root = "/sys";  // WENDREL_SYSFS_ROOT
  // Clearing logs and deleting the configuration space destroy data on real hardware: refused
  // unless the Setup value "AllowDestructive" is 1.
  bool allow_destructive = false;
  unsigned poll_milliseconds = 5000;
  BmcSettings bmc;
};
// The machine as one cabinet: hwmon's sensors first, then the BMC's, numbered on; the BMC's
// system event log as the cabinet's error logs (critical entries in log 0, the others in
// log 1). The BMC has one event log, so clearing either log clears both.
std::unique_ptr<IBackend> CreateMachineBackend(const MachineSettings& settings);

// The stand-in's own version text (information value 0xA806).
inline constexpr const char* kStandInVersion = "Keelwatch stand-in 1.0";

}  // namespace keelwatch
