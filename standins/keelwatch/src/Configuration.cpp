// The backend the stand-in's settings choose.
#include <cstring>
#include <string>

#include "keelwatch/Backend.h"
#include "platform/environment.h"
#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace keelwatch {
namespace {

std::string SetupKey() {
  return std::string(kProductKey) + "\\Setup";
}

std::string SetupString(const char* value) {
  char buffer[1024] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, SetupKey().c_str(), value, RRF_RT_REG_SZ, nullptr, buffer,
                   &size) != ERROR_SUCCESS) {
    return {};
  }
  return buffer;
}

DWORD SetupDword(const char* value, DWORD fallback) {
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, SetupKey().c_str(), value, RRF_RT_REG_DWORD, nullptr, &data,
                   &size) != ERROR_SUCCESS) {
    return fallback;
  }
  return data;
}

// A warning in the Application log, where the server management software reports what it
// cannot do.
void ReportWarning(const std::string& text) {
  HANDLE source = RegisterEventSourceA(nullptr, "Keelwatch");
  if (source == nullptr)
    return;
  LPCSTR strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// The BMC: in-band unless "IpmiHost" names one on the LAN, whose user and password come from
// the file "IpmiCredentials" names; "Ipmi" = 0 switches it off, "IpmiProtocol" = 15 asks for
// IPMI 1.5 instead of 2.0, "IpmiWorkarounds" holds FreeIPMI's workaround flags.
BmcSettings ConfiguredBmc() {
  BmcSettings bmc;
  bmc.enabled = SetupDword("Ipmi", 1) != 0;
  bmc.host = SetupString("IpmiHost");
  bmc.protocol_2_0 = SetupDword("IpmiProtocol", 20) != 15;
  bmc.workaround_flags = SetupDword("IpmiWorkarounds", 0);
  bmc.timeout_milliseconds = SetupDword("IpmiTimeoutMilliseconds", 5000);
  // Made when a BMC is opened.
  bmc.sdr_cache_folder = (platform::MachineRoot() / "cache/keelwatch/sdr").string();
  const std::string credentials = SetupString("IpmiCredentials");
  std::string why;
  if (bmc.enabled && !bmc.host.empty() && !credentials.empty() &&
      !ReadBmcCredentials(credentials, bmc.user, bmc.password, why)) {
    ReportWarning(why + "; the BMC at " + bmc.host + " is not used.");
    bmc.enabled = false;
  }
  return bmc;
}

}  // namespace

std::unique_ptr<IBackend> CreateConfiguredBackend() {
  std::string scenario = SetupString("Scenario");
  if (scenario.empty())
    scenario = platform::GetEnvironment("WENDREL_KEELWATCH_SCENARIO").value_or("");
  if (!scenario.empty())
    return CreateScenarioBackend(scenario);
  MachineSettings settings;
  settings.root = platform::GetEnvironment("WENDREL_SYSFS_ROOT").value_or("/sys");
  settings.allow_destructive = SetupDword("AllowDestructive", 0) == 1;
  settings.poll_milliseconds = SetupDword("PollMilliseconds", 5000);
  settings.bmc = ConfiguredBmc();
  return CreateMachineBackend(settings);
}

}  // namespace keelwatch
