// Reading "Crondel.ini" with the private-profile functions.
#include "dravik/program/Settings.h"

#include "dravik/MemTestFormat.h"

namespace dravik::program {

namespace {

constexpr const char* kMemTest = "MemTest";
int ReadInt(const char* section, const char* key, int fallback, const std::string& path) {
  return testprog::ReadSettingInt(path, section, key, fallback);
}

// The subtest keys: 1 runs a subtest; for the butterfly any other value except 0 also runs the
// extended butterfly.
SubtestFlags SubtestsFromFile(const std::string& path) {
  // Starts with all subtests off; the loop sets the first six and the lines after it the two
  // butterfly flags.
  SubtestFlags flags{};
  static constexpr const char* kKeys[] = {"HouseNrTest", "LineBounceTest", "WRTest",
                                          "RandomTest",  "RandomAddrTest", "FSBTest"};
  // A missing key reads as 1 and runs the subtest, while a value such as 2 switches it off.
  for (int s = 0; s < 6; ++s)
    flags[s] = ReadInt(kMemTest, kKeys[s], 1, path) == 1;
  // For example, 0 runs neither butterfly, 1 just the plain one and 2 both.
  int butterfly = ReadInt(kMemTest, "ButterflyTest", 1, path);
  flags[kButterfly] = butterfly != 0;
  flags[kExtButterfly] = butterfly != 0 && butterfly != 1;
  return flags;
}

}  // namespace

// Section and key share one name. A missing key reads as 0, which means not enabled.
bool MemTestEnabled(const std::string& ini_path) {
  return ReadInt(kMemTest, kMemTest, 0, ini_path) != 0;
}

// Command line options win over the file: a nonzero duration or subtest mask is kept, and zero
// means that it was not given. If the file cannot be read, ini_read is not set here and the other
// file values keep their defaults.
RunSettings ReadSettings(const std::string& ini_path, const DravikOptions& options) {
  RunSettings settings;
  settings.test_time = options.duration;
  if (options.subtest_mask != 0)
    settings.subtests = SubtestFlagsFromMask(options.subtest_mask);

  if (testprog::SettingsFileReadable(ini_path)) {
    settings.ini_read = true;
    const testprog::EnvSettings env = testprog::ReadEnvSettings(ini_path);
    // A duration from the command line switches the timer on regardless of the file's
    // TimerControl.
    if (options.duration != 0) {
      settings.timer_control = 1;
    } else {
      settings.test_time = env.test_time;
      settings.timer_control = ReadInt(kMemTest, "TimerControl", 0, ini_path);
      // Without timer control the file's test time is discarded, so this check must come after
      // test_time is read.
      if (settings.timer_control == 0)
        settings.test_time = kNoTimeLimit;
    }
    settings.auto_mode = env.auto_mode;
    settings.stanet = env.stanet;
    settings.end_on_test_time = env.EndsOnTestTime();
    settings.allowed_errors = static_cast<DWORD>(ReadInt(kMemTest, "AllowedErrors", 10, ini_path));
    settings.log_interval = static_cast<DWORD>(ReadInt(kMemTest, "LogFileInt", 600, ini_path));
    if (options.subtest_mask == 0)
      settings.subtests = SubtestsFromFile(ini_path);
  }
  // Comes last because it needs the final test time. The division drops the remainder: 605 gives
  // 60, and less than 10 gives 0.
  settings.progress_maximum = settings.test_time / 10;
  return settings;
}

// Returns the log lines in order, or an empty list when no settings file was read, so that
// defaults are not logged as file values.
std::vector<std::string> SettingsLogTexts(const RunSettings& settings) {
  if (!settings.ini_read)
    return {};
  const SubtestFlags& t = settings.subtests;
  return {
      "\n IniFile-Parameter:     \n",
      "================================\n",
      Format(" AutoMode:       \t%d\n", settings.auto_mode ? 1 : 0),
      Format(" Stanet:         \t%d\n", settings.stanet ? 1 : 0),
      Format(" TestTime:       \t%lu\n", static_cast<unsigned long>(settings.test_time)),
      Format(" TimerControl:   \t%d\n", settings.timer_control),
      Format(" LogFileInt:     \t%lu\n", static_cast<unsigned long>(settings.log_interval)),
      Format(" AllowedErrors:  \t%d \n", static_cast<int>(settings.allowed_errors)),
      " Tests:\n",
      Format("\t-> HouseNrTest:       %d\n", t[kHouseNr] ? 1 : 0),
      Format("\t-> LineBounceTest:    %d\n", t[kLineBounce] ? 1 : 0),
      Format("\t-> PatternTest:       %d\n", t[kPattern] ? 1 : 0),
      Format("\t-> RandomPatternTest: %d\n", t[kRandomPattern] ? 1 : 0),
      Format("\t-> RandomAddrTest:    %d\n", t[kRandomAddress] ? 1 : 0),
      Format("\t-> FSBTest:           %d\n", t[kFsbStress] ? 1 : 0),
      Format("\t-> ButterflyTest:     %d\n", t[kButterfly] ? 1 : 0),
      Format("\t-> ExtButterflyTest:  %d\n", t[kExtButterfly] ? 1 : 0),
      " \n",
      "================================\n\n",
  };
}

// The timer is set 2 seconds short: 60 gives 58 and 3 gives 1. Times of 2 or less get no timer, as
// the unsigned subtraction would give 0 or wrap around; neither does an unlimited run.
std::optional<DWORD> TestTimerSeconds(DWORD test_time) {
  if (test_time <= 2 || test_time == kNoTimeLimit)
    return std::nullopt;
  return test_time - 2;
}

}  // namespace dravik::program
