/*
 * Reads the optical test's settings from the ini file and writes back the three that the settings
 * dialog changes. Numbers with a limited range go through a strict check that reports a bad value
 * and falls back to a default; switches are read leniently. Reading collects the problems in the
 * returned settings, so the caller decides where they are shown.
 */
#include "rotavo/program/RotavoSettings.h"

#include <charconv>
#include <string>

#include "platform/ini.h"
#include "rotavo/CDriveTest.h"
#include "rotavo/RotavoFormat.h"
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
  // One character more than asked for, because the Windows call also writes a terminator. Its
  // return value leaves the terminator out, so the resize below drops it; a longer value is cut to
  // the given length.
  std::string buffer(chars + 1, '\0');
  DWORD got = GetPrivateProfileStringA(section, key, "", buffer.data(), chars + 1, path.c_str());
  buffer.resize(got);
  return buffer;
}

// A whole number key of [Rotavo] within [lowest, highest]; a key that is set to anything else is
// a problem of the settings file, reported, and the default stands.
DWORD Checked(const char* key, long long lowest, long long highest, DWORD fallback,
              const std::string& path, std::vector<std::string>* problems) {
  std::string text = Text(kSection, key, 32, path);
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  // A key that is missing, empty or blank is not a problem: the default is taken without a report.
  if (first == std::string::npos)
    return fallback;
  text = text.substr(first, last - first + 1);
  long long value = 0;
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over here: "+7" is read
  // as 7.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  // The whole text must be used up: "7x" stops at the x and is refused. A number too large for
  // long long sets the error and is refused as well.
  if (error == std::errc() && end == text.data() + text.size() && value >= lowest &&
      value <= highest) {
    return static_cast<DWORD>(value);
  }
  problems->push_back(
      Format("Crondel.ini [Rotavo] %s=%s: not a whole number from %lld to %lld; %lu "
             "is used",
             key, text.c_str(), lowest, highest, static_cast<unsigned long>(fallback)));
  return fallback;
}

}  // namespace

RotavoSettings ReadSettings(const std::string& ini_path) {
  RotavoSettings s;
  s.enabled = Int(kSection, "Rotavo", 1, ini_path) != 0;
  s.auto_mode = Int("Env", "AutoMode", 1, ini_path) != 0;
  s.stanet = Int("Env", "Stanet", 1, ini_path);
  // The test time is the optical test's own: the [Env] value of the file is another program's
  // (its "no limit" would read here as eleven days).
  s.test_time = Checked("TestTime", 0, kMaxTestTime, 1, ini_path, &s.problems);
  s.allowed_errors = Checked("AllowedErrors", 0, kMaxAllowedErrors, 10, ini_path, &s.problems);
  s.speed_limit = Checked("SpeedLimit", 0, kMaxSpeedLimit, 10, ini_path, &s.problems);
  // Only 1 switches this on, while the switches above accept each value but 0.
  s.eject = Int(kSection, "Eject", 0, ini_path) == 1;
  s.exclude = Text(kSection, "Exclude", kExcludeRead, ini_path);
  // A missing key reads as 10, which is not 1, so a subtest is preselected only when the file says
  // so.
  for (int i = 0; i < kSubtestCount; ++i)
    s.preselected[static_cast<std::size_t>(i)] = Int(kSection, kSubtestNames[i], 10, ini_path) == 1;
  s.drive_images = Text(kSection, "DriveImages", kImagesRead, ini_path);
  return s;
}

bool WriteDialogSettings(const std::string& ini_path, DWORD test_time, DWORD allowed_errors,
                         const std::string& exclude) {
  std::string time = std::to_string(static_cast<int>(test_time));
  std::string errors = std::to_string(static_cast<int>(allowed_errors));
  bool ok = WritePrivateProfileStringA(kSection, "TestTime", time.c_str(), ini_path.c_str());
  // The write stands before "&& ok", so it is made even when an earlier one failed; one failure
  // still makes the result false.
  ok =
      WritePrivateProfileStringA(kSection, "AllowedErrors", errors.c_str(), ini_path.c_str()) && ok;
  ok = WritePrivateProfileStringA(kSection, "Exclude", exclude.c_str(), ini_path.c_str()) && ok;
  return ok;
}

}  // namespace rotavo::program
