#include "rotavo/program/RotavoSettings.h"

#include <string>

#include "platform/ini.h"
#include "rotavo/CDriveTest.h"
#include "testprog/Settings.h"

namespace rotavo::program {
namespace {

constexpr const char* kSection = "Rotavo";
constexpr DWORD kExcludeRead = 50;
constexpr DWORD kImagesRead = 4096;

DWORD Int(const char* section, const char* key, int fallback, const std::string& path) {
  return static_cast<DWORD>(testprog::ReadSettingInt(path, section, key, fallback));
}

std::string Text(const char* section, const char* key, DWORD chars, const std::string& path) {
  std::string buffer(chars + 1, '\0');
  DWORD got = GetPrivateProfileStringA(section, key, "", buffer.data(), chars + 1, path.c_str());
  buffer.resize(got);
  return buffer;
}

}  // namespace

RotavoSettings ReadSettings(const std::string& ini_path) {
  RotavoSettings s;
  s.enabled = Int(kSection, "Rotavo", 1, ini_path) != 0;
  s.auto_mode = Int("Env", "AutoMode", 1, ini_path) != 0;
  s.stanet = Int("Env", "Stanet", 1, ini_path);
  s.test_time = Int("Env", "TestTime", 1, ini_path);
  s.allowed_errors = Int(kSection, "AllowedErrors", 10, ini_path);
  s.speed_limit = Int(kSection, "SpeedLimit", 10, ini_path);
  s.eject = Int(kSection, "Eject", 0, ini_path) == 1;
  s.exclude = Text(kSection, "Exclude", kExcludeRead, ini_path);
  for (int i = 0; i < kSubtestCount; ++i)
    s.preselected[static_cast<std::size_t>(i)] = Int(kSection, kSubtestNames[i], 10, ini_path) == 1;
  s.drive_images = Text(kSection, "DriveImages", kImagesRead, ini_path);
  return s;
}

bool WriteDialogSettings(const std::string& ini_path, DWORD test_time, DWORD allowed_errors,
                         const std::string& exclude) {
  std::string time = std::to_string(static_cast<int>(test_time));
  std::string errors = std::to_string(static_cast<int>(allowed_errors));
  bool ok = WritePrivateProfileStringA("Env", "TestTime", time.c_str(), ini_path.c_str());
  ok =
      WritePrivateProfileStringA(kSection, "AllowedErrors", errors.c_str(), ini_path.c_str()) && ok;
  ok = WritePrivateProfileStringA(kSection, "Exclude", exclude.c_str(), ini_path.c_str()) && ok;
  return ok;
}

}  // namespace rotavo::program
