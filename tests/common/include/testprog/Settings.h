// The settings every test program reads: the folders of the installation ("Crondel.ini" in the
// program's folder, the "Logfiles" folder beside it) and the [ENV] section of "Crondel.ini" that
// decides the test time and how a run ends. Each program reads its own section with
// ReadSettingInt.
#pragma once

#include <string>

#include "platform/types.h"

namespace testprog {

// A test time that sets no limit.
inline constexpr DWORD kNoTimeLimit = 999999;

// The path of "Crondel.ini" in the program's folder; empty when there is none to be had.
std::string SettingsFilePath();
// The "Logfiles" folder beside the program's folder, else the current folder; empty when
// neither can be given.
std::string LogfilesFolder();

// Whether the settings file can be opened at all (a missing file leaves every default).
bool SettingsFileReadable(const std::string& ini_path);
// One integer key (GetPrivateProfileInt): `fallback` when the file, section or key is missing.
int ReadSettingInt(const std::string& ini_path, const char* section, const char* key, int fallback);

// [ENV] of "Crondel.ini".
struct EnvSettings {
  DWORD test_time = kNoTimeLimit;  // "TestTime", seconds
  bool auto_mode = true;           // "AutoMode" = 1: the program ends by itself, exit code 1
  bool stanet = true;              // "Stanet" = 1

  // Whether the program ends by itself when the test time has passed; otherwise it only tells
  // the status server that it has finished and runs until that server asks it to end.
  bool EndsOnTestTime() const { return auto_mode || !stanet; }
};
EnvSettings ReadEnvSettings(const std::string& ini_path);

}  // namespace testprog
