// The run settings from "Crondel.ini" and the command line, and what the log shows of them.
#include <gtest/gtest.h>

#include <string>

#include "dravik/program/Settings.h"
#include "program_test_support.h"

namespace {

using dravik::SubtestFlags;
using dravik::program::DravikOptions;
using dravik::program::kNoTimeLimit;
using dravik::program::MemTestEnabled;
using dravik::program::ProgressMaximum;
using dravik::program::ReadSettings;
using dravik::program::RunSettings;
using dravik::program::SettingsLogTexts;
using dravik::program::TestTimerSeconds;
using dravik::program::testing::DravikTest;
using dravik::program::testing::Flags;

class DravikSettings : public DravikTest {
 protected:
  // The tests remove this file and hand its path to the functions under test, so it has to be the
  // file that WriteIni writes.
  std::string Ini() const { return (program_folder() / "Crondel.ini").string(); }
};

TEST_F(DravikSettings, Table_FileAndCommandLine) {
  // A duration or mask of 0 stands for an option that was not given. The subtests string has the
  // order that Flags reads.
  struct Case {
    const char* name;
    const char* ini;  // null: no file
    DWORD duration;
    DWORD mask;
    DWORD test_time;
    int timer_control;
    bool end_on_test_time;
    DWORD allowed_errors;
    DWORD log_interval;
    const char* subtests;
  };
  // Mask bits count from the house number test: 0x0C has bits 2 and 3, giving "00110000", and 0x41
  // has bits 0 and 6, giving "10000010". A value of 2 adds the extended test for ButterflyTest,
  // but for WRTest it leaves the subtest off. Without a file the test time is the plain -DURATION
  // value, so 0 rather than kNoTimeLimit, and the subtests are those of the mask, so none for 0.
  const Case cases[] = {
      {"defaults of an empty file", "", 0, 0, kNoTimeLimit, 0, true, 10, 600, "11111110"},
      {"TimerControl 0 ignores TestTime", "[ENV]\nTestTime=600\n", 0, 0, kNoTimeLimit, 0, true, 10,
       600, "11111110"},
      {"TestTime with TimerControl", "[ENV]\nTestTime=600\n[MemTest]\nTimerControl=1\n", 0, 0, 600,
       1, true, 10, 600, "11111110"},
      {"-DURATION replaces TestTime", "[ENV]\nTestTime=600\n[MemTest]\nTimerControl=1\n", 42, 0, 42,
       1, true, 10, 600, "11111110"},
      {"AutoMode 0, Stanet 1: no end on test time", "[ENV]\nAutoMode=0\nStanet=1\n", 0, 0,
       kNoTimeLimit, 0, false, 10, 600, "11111110"},
      {"Stanet not 1 ends on test time", "[ENV]\nAutoMode=0\nStanet=3\n", 0, 0, kNoTimeLimit, 0,
       true, 10, 600, "11111110"},
      {"limits", "[MemTest]\nAllowedErrors=1\nLogFileInt=5\n", 0, 0, kNoTimeLimit, 0, true, 1, 5,
       "11111110"},
      {"subtest keys", "[MemTest]\nHouseNrTest=0\nWRTest=2\nFSBTest=0\nButterflyTest=0\n", 0, 0,
       kNoTimeLimit, 0, true, 10, 600, "01011000"},
      {"extended butterfly", "[MemTest]\nButterflyTest=2\n", 0, 0, kNoTimeLimit, 0, true, 10, 600,
       "11111111"},
      {"-SUBTESTS replaces the keys", "[MemTest]\nWRTest=0\nButterflyTest=2\n", 0, 0x0C,
       kNoTimeLimit, 0, true, 10, 600, "00110000"},
      {"-SUBTESTS selects the butterfly, not the extended one", "", 0, 0x41, kNoTimeLimit, 0, true,
       10, 600, "10000010"},
      {"no file: the command line alone", nullptr, 0, 0, 0, 0, true, 10, 600, "00000000"},
      {"no file with options", nullptr, 30, 0x01, 30, 0, true, 10, 600, "10000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so a case with a null ini does not read the one before it;
    // removing a missing file is no error.
    std::filesystem::remove(Ini());
    if (c.ini != nullptr)
      WriteIni(c.ini);
    DravikOptions options;
    options.duration = c.duration;
    options.subtest_mask = c.mask;
    RunSettings settings = ReadSettings(Ini(), options);
    // An empty file counts as read, which tells it apart from a missing one although both supply
    // no keys.
    EXPECT_EQ(settings.ini_read, c.ini != nullptr);
    EXPECT_EQ(settings.test_time, c.test_time);
    // Plain division is enough for the times in this table, such as 42 giving 4. A case with a
    // time from 1 to 9 would not fit here, because ProgressMaximum raises its result to 1.
    EXPECT_EQ(settings.progress_maximum, c.test_time / 10);
    EXPECT_EQ(settings.timer_control, c.timer_control);
    EXPECT_EQ(settings.end_on_test_time, c.end_on_test_time);
    EXPECT_EQ(settings.allowed_errors, c.allowed_errors);
    EXPECT_EQ(settings.log_interval, c.log_interval);
    EXPECT_EQ(settings.subtests, Flags(c.subtests));
  }
}

TEST_F(DravikSettings, MemTestKey_EnablesTheProgram) {
  // The key counts only in its own section, and a missing file, section or key means off. Section
  // and key names match in either case, and a value other than 1, here 5, also switches the
  // program on.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"", false},
      {"[MemTest]\nMemTest=0\n", false},
      {"[MemTest]\nMemTest=1\n", true},
      {"[memtest]\nmemtest=5\n", true},
      {"[ENV]\nMemTest=1\n", false},
  };
  for (const auto& [ini, enabled] : cases) {
    SCOPED_TRACE(ini != nullptr ? ini : "(no file)");
    std::filesystem::remove(Ini());
    if (ini != nullptr)
      WriteIni(ini);
    EXPECT_EQ(MemTestEnabled(Ini()), enabled);
  }
}

// The log shows the settings as they are held, not the text of the file: AutoMode=7 appears as 0,
// and ButterflyTest=2 appears as 1 for both the butterfly and the extended one.
TEST_F(DravikSettings, LogTexts_ShowTheValuesRead) {
  WriteIni(
      "[ENV]\nAutoMode=7\nStanet=1\nTestTime=600\n[MemTest]\nTimerControl=1\n"
      "AllowedErrors=3\nLogFileInt=60\nButterflyTest=2\nRandomTest=0\n");
  DravikOptions options;
  std::string log;
  // The pieces are joined before the comparison, so the test fixes the whole text but not where it
  // is split.
  for (const std::string& text : SettingsLogTexts(ReadSettings(Ini(), options)))
    log += text;
  EXPECT_EQ(log,
            "\n IniFile-Parameter:     \n"
            "================================\n"
            " AutoMode:       \t0\n"
            " Stanet:         \t1\n"
            " TestTime:       \t600\n"
            " TimerControl:   \t1\n"
            " LogFileInt:     \t60\n"
            " AllowedErrors:  \t3 \n"
            " Tests:\n"
            "\t-> HouseNrTest:       1\n"
            "\t-> LineBounceTest:    1\n"
            "\t-> PatternTest:       1\n"
            "\t-> RandomPatternTest: 0\n"
            "\t-> RandomAddrTest:    1\n"
            "\t-> FSBTest:           1\n"
            "\t-> ButterflyTest:     1\n"
            "\t-> ExtButterflyTest:  1\n"
            " \n"
            "================================\n\n");

  std::filesystem::remove(Ini());
  // Without a file there are no parameters to show, so the whole block is left out, not printed
  // with defaults.
  EXPECT_TRUE(SettingsLogTexts(ReadSettings(Ini(), options)).empty());
}

TEST(DravikTestTimer, RunsForTheTestTimeLessTwoSecondsButNeverLessThanTheShortestTestTime) {
  // Two seconds come off only where at least one is left: 600 gives 598 and 3 gives 1, while 2 and
  // 1 stay as they are. For 0 and kNoTimeLimit there is no timer at all. The marker is matched
  // exactly, so the larger 1000000 is an ordinary time and gives 999998.
  const std::pair<DWORD, std::optional<DWORD>> cases[] = {
      {600, 598},        {3, 1}, {2, 2}, {1, 1}, {0, std::nullopt}, {kNoTimeLimit, std::nullopt},
      {1000000, 999998},
  };
  for (const auto& [test_time, seconds] : cases) {
    SCOPED_TRACE(test_time);
    EXPECT_EQ(TestTimerSeconds(test_time), seconds);
  }
}

TEST(DravikTestTimer, ProgressMaximum_OneStepAtLeastForAnyTestTime) {
  // The division by ten rounds down, so 25 gives 2, but a time from 1 to 9 is raised to one step.
  // Only a time of 0 has a maximum of 0.
  const std::pair<DWORD, DWORD> cases[] = {{0, 0}, {1, 1}, {9, 1}, {10, 1}, {25, 2}, {600, 60}};
  for (const auto& [test_time, maximum] : cases) {
    SCOPED_TRACE(test_time);
    EXPECT_EQ(ProgressMaximum(test_time), maximum);
  }
}

}  // namespace
