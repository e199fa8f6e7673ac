// The keep-awake requests as logind would see them, through the recorder.
#include "platform/power.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing.h"

namespace {

class PowerTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    record_ = (machine_root() / "power.log").string();
    ::setenv("WENDREL_POWER_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    // The lock state is static and outlives a test. Each test expects ES_CONTINUOUS as its first
    // previous state, so it is put back here, while the recorder is still set and logind stays out
    // of it.
    SetThreadExecutionState(ES_CONTINUOUS);
    ::unsetenv("WENDREL_POWER_RECORD");
  }
  std::vector<std::string> Lines() const {
    // A log that was never created reads as no lines, which is what the second test relies on.
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  std::string record_;
};

constexpr EXECUTION_STATE kAwake =
    ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED;

TEST_F(PowerTest, ContinuousRequest_TakesOneLockUntilReleased) {
  EXPECT_EQ(SetThreadExecutionState(kAwake), ES_CONTINUOUS);
  EXPECT_TRUE(platform::power::KeepAwakeHeld());
  // A second request while held takes no second lock.
  EXPECT_EQ(SetThreadExecutionState(kAwake), kAwake);
  // The previous state comes back with all its flags, away mode included, although that flag plays
  // no part in taking the lock.
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), kAwake);
  EXPECT_FALSE(platform::power::KeepAwakeHeld());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "inhibit\tsleep:idle\tWendrel\tA test suite runs\tblock", "release"}));
}

TEST_F(PowerTest, RequestsWithoutContinuousOrWithoutALock_ChangeNothing) {
  EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
  EXPECT_FALSE(platform::power::KeepAwakeHeld());
  // Releasing without a lock succeeds and must not write a "release" line.
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
