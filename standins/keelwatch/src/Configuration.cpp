// The backend the stand-in's settings choose.
#include <cstring>
#include <string>

#include "keelwatch/Backend.h"
#include "platform/environment.h"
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

}  // namespace

std::unique_ptr<IBackend> CreateConfiguredBackend() {
  std::string scenario = SetupString("Scenario");
  if (scenario.empty())
    scenario = platform::GetEnvironment("WENDREL_KEELWATCH_SCENARIO").value_or("");
  if (!scenario.empty())
    return CreateScenarioBackend(scenario);
  SysfsSettings settings;
  settings.root = platform::GetEnvironment("WENDREL_SYSFS_ROOT").value_or("/sys");
  settings.allow_destructive = SetupDword("AllowDestructive", 0) == 1;
  settings.poll_milliseconds = SetupDword("PollMilliseconds", 5000);
  return CreateSysfsBackend(settings);
}

}  // namespace keelwatch
