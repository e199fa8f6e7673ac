// The program file in a fake installation, started without a display.
#include <gtest/gtest.h>

#include <filesystem>

#include "numbrel_test_support.h"

namespace {

using numbrel::program::testing::NumbrelTest;
using testprog::testing::AffinityArgument;
using testprog::testing::Lines;
using testprog::testing::LowestProcessorMask;

// The tests here run the real program as a process of its own and judge it from outside: by its
// exit code, its run log and result file, the events it wrote and its error entries. Each test
// writes the settings first, then calls RunProgram, which copies the program into the fake
// installation and returns its exit code once it has ended.
class NumbrelProcess : public NumbrelTest {
 protected:
  int RunProgram(const std::vector<std::string>& args) {
    const std::filesystem::path program = program_folder() / "Numbrel";
    // Without overwrite_existing, copy_file fails when the target is already there, as on a second
    // run in one test.
    std::filesystem::copy_file(WENDREL_HELPER_NUMBREL, program,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testprog::testing::RunProcess(argv, 60000,
                                         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                                         machine_root() / "numbrel.out");
  }
};

TEST_F(NumbrelProcess, CommandLineRun_EndsAtItsTestTimeWithItsLogs) {
  WriteEnabledIni();
  EXPECT_EQ(RunProgram({"-DURATION=1", "-ACTION=50", "-PAUSE=50",
                        AffinityArgument(LowestProcessorMask())}),
            0)
      << testprog::testing::ReadFile(machine_root() / "numbrel.out");
  std::vector<std::string> log = Lines(RunLog());
  // This has to stop the test on a short log, because front() and the index size() - 2 below need
  // the lines to exist.
  ASSERT_GE(log.size(), 3u);
  // rfind with position 0 matches only at the start of the line, so the text that follows the
  // prefix is not compared.
  EXPECT_EQ(log.front().rfind(";RezeZiro started - ", 0), 0u);
  EXPECT_EQ(log[log.size() - 2].rfind(";RezeZiro ended - ", 0), 0u);
  EXPECT_EQ(log.back().rfind("RezeZiro ended - ", 0), 0u);
  EXPECT_NE(ResultFile().find("NrofThreads=1"), std::string::npos);
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0x40000003}));
}

// The shipped settings' [ENV] test time (no limit) belongs to no caller that gave arguments.
TEST_F(NumbrelProcess, OnlyTheClientId_EndsAfterAboutOnePassWhateverTheSettingsSay) {
  WriteEnabledIni("NumOfThrds=1\nTimerControl=1\n[ENV]\nTestTime=999999\n");
  // With no -DURATION the test time is 0, so the process ends by itself; taking 999999 from the
  // settings would leave it without an end timer.
  EXPECT_EQ(RunProgram({"-ID=0x0500", AffinityArgument(LowestProcessorMask())}), 0)
      << testprog::testing::ReadFile(machine_root() / "numbrel.out");
  EXPECT_NE(ResultFile().find("NrofThreads=1"), std::string::npos);
}

TEST_F(NumbrelProcess, TestTimeThatCannotBeTaken_ReportedAndNothingRuns) {
  WriteEnabledIni("TimerControl=1\n[ENV]\nTestTime=999999\n");
  // The value ends in the letter O, not in a zero, so it is refused as a whole instead of being
  // read as 1.
  EXPECT_EQ(RunProgram({"-ID=0x0500", "-DURATION=1O"}), 255)
      << testprog::testing::ReadFile(machine_root() / "numbrel.out");
  EXPECT_TRUE(HasError("Numbrel", "0x506", "Parse the Command Line -DURATION=1O failed !"));
  EXPECT_NE(ResultFile().find("NrofThreads=0"), std::string::npos);
}

}  // namespace
