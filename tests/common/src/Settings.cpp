// The installation's folders and the [ENV] settings, with the private-profile functions.
#include "testprog/Settings.h"

#include <fstream>

#include "platform/ini.h"
#include "toolclient/ToolPaths.h"

namespace testprog {

// Finds the installation's paths and reads its settings, each with a fallback. The path functions
// fill a fixed buffer and give an empty string on failure. ReadEnvSettings goes through
// ReadSettingInt, so a missing key takes the default given with it.
std::string SettingsFilePath() {
  char path[MAX_PATH] = {};
  return GetIniFilePath(path, sizeof path) ? std::string(path) : std::string();
}

std::string LogfilesFolder() {
  char folder[MAX_PATH] = {};
  return GetLogfilesDir(folder, sizeof folder) ? std::string(folder) : std::string();
}

// Tests by opening the file, which is closed again on return.
bool SettingsFileReadable(const std::string& ini_path) {
  std::ifstream file(ini_path);
  return file.is_open();
}

int ReadSettingInt(const std::string& ini_path, const char* section, const char* key,
                   int fallback) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, fallback, ini_path.c_str()));
}

EnvSettings ReadEnvSettings(const std::string& ini_path) {
  constexpr const char* kEnv = "ENV";
  EnvSettings settings;
  settings.test_time = static_cast<DWORD>(ReadSettingInt(ini_path, kEnv, "TestTime", kNoTimeLimit));
  // Only the value 1 switches this on; a missing key counts as 1, any other number as off.
  settings.auto_mode = ReadSettingInt(ini_path, kEnv, "AutoMode", 1) == 1;
  settings.stanet = ReadSettingInt(ini_path, kEnv, "Stanet", 1) == 1;
  return settings;
}

}  // namespace testprog
