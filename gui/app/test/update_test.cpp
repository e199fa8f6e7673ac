// The update launcher against a fake updater: the exit-code table, a missing updater, one that
// hangs past the bound, and a wait that the program's closing ends.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/COnlineUpdate.h"
#include "ostrel_test_support.h"

namespace ostrel::testing {
namespace {

// Installs the fake updater under the name the launcher starts and steers it through environment
// variables, which the child process inherits. A test sets FAKE_NOVREL_CODE before the launch, and
// TearDown() unsets both variables because they belong to the whole test process.
class UpdateTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    InstallIntoBin(OSTREL_FAKE_NOVREL, "Novrel");
    ::setenv("FAKE_NOVREL_ARGS", (machine_root() / "novrel.args").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_NOVREL_CODE");
    ::unsetenv("FAKE_NOVREL_ARGS");
    OstrelTest::TearDown();
  }
  // Returns an empty string if no run has written the file.
  std::string Arguments() const {
    std::ifstream in(machine_root() / "novrel.args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(UpdateTest, ExitCodes) {
  const struct {
    const char* code;
    int state;
  } cases[] = {{"0", 1}, {"10", 0}, {"20", 2}, {"100", 2}};
  for (const auto& c : cases) {
    ::setenv("FAKE_NOVREL_CODE", c.code, 1);
    COnlineUpdate update;
    EXPECT_EQ(update.IsUpToDate(), c.state) << c.code;
  }
  // The four runs share one file, so it holds one line for each launch.
  EXPECT_EQ(Arguments(), "/check\n/check\n/check\n/check\n");
}

TEST_F(UpdateTest, MissingUpdaterIsAnError) {
  std::filesystem::remove(Bin() / "Novrel");
  COnlineUpdate update;
  EXPECT_EQ(update.IsUpToDate(), 2);
  EXPECT_FALSE(update.EntireDownload());
}

TEST_F(UpdateTest, EntireDownloadDoesNotWait) {
  ::setenv("FAKE_NOVREL_CODE", "slow", 1);
  COnlineUpdate update;
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(update.EntireDownload());
  // The limit holds only if the call returns while the slow updater is still running.
  EXPECT_LT(timer.elapsed(), 2500);
}

TEST_F(UpdateTest, HangingUpdaterIsEndedAtTheBound) {
  ::setenv("FAKE_NOVREL_CODE", "hang", 1);
  COnlineUpdate update;
  update.SetWaitBound(300);
  // Starts at 99 so that the 0 below is known to come from Run(). Exit code 0 maps to state 1, so
  // IsUpToDate() must heed the false return to report 2 here.
  DWORD code = 99;
  EXPECT_FALSE(update.Run("Novrel.exe", "/check", &code, true));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(update.IsUpToDate(), 2);
}

TEST_F(UpdateTest, ClosingEndsTheWaitWithoutAResult) {
  ::setenv("FAKE_NOVREL_CODE", "hang", 1);
  bool closing = false;
  // The timer can fire only if the wait inside IsUpToDate() keeps processing events.
  QTimer::singleShot(200, [&closing] { closing = true; });  // the user closes the window
  COnlineUpdate update;
  update.SetStopCondition([&closing] { return closing; });
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(update.IsUpToDate(), 2);  // not "current"
  EXPECT_TRUE(closing);
  EXPECT_LT(timer.elapsed(), 30000);
}

}  // namespace
}  // namespace ostrel::testing
