// The close path: the main window's closing stops the test handler service, whether this
// program used it or not, unless a suite that another client started is running.
#include <gtest/gtest.h>

#include "ostrel/ServiceStop.h"
#include "ostrel_test_support.h"
#include "platform/cmdline.h"
#include "platform/scm.h"

namespace ostrel::testing {
namespace {

class CloseTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    platform::scm::ServiceConfig config;
    config.name = "Runwarden";
    config.image_path = platform::JoinCommandLine(
        {OSTREL_TEST_SERVICE, "--log", (machine_root() / "service.events").string()});
    ASSERT_EQ(platform::scm::ServiceDatabase::Create(config), ERROR_SUCCESS);
    StartService();
  }
  void StartService() {
    ASSERT_EQ(platform::scm::Start("Runwarden"), ERROR_SUCCESS);
    platform::scm::ServiceStatus status;
    ASSERT_EQ(platform::scm::WaitForState("Runwarden", SERVICE_RUNNING, 15000, status),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    platform::scm::ServiceStatus status;
    if (platform::scm::QueryStatus("Runwarden", status) == ERROR_SUCCESS &&
        status.state != SERVICE_STOPPED) {
      platform::scm::Control("Runwarden", SERVICE_CONTROL_STOP, status);
      platform::scm::WaitForState("Runwarden", SERVICE_STOPPED, 15000, status);
    }
    OstrelTest::TearDown();
  }
  DWORD State() {
    platform::scm::ServiceStatus status;
    platform::scm::QueryStatus("Runwarden", status);
    return status.state;
  }
};

// Which suite runs, if any, when the window closes, and whether the stop control goes out.
TEST_F(CloseTest, StopIsSentUnlessAnotherClientsSuiteRuns) {
  struct Case {
    const char* name;
    bool own_suite_running;
    bool a_suite_runs;
    bool stopped;
  };
  const Case cases[] = {
      {"no suite ran or runs", false, false, true},
      {"this program's suite is being cancelled", true, true, true},
      {"another client's suite runs", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (State() == SERVICE_STOPPED)
      StartService();
    int asked = 0;
    ServiceStop stop([&] {
      ++asked;
      return c.a_suite_runs;
    });
    EXPECT_EQ(stop.OnClose(c.own_suite_running), c.stopped);
    platform::scm::ServiceStatus status;
    if (c.stopped) {
      EXPECT_EQ(platform::scm::WaitForState("Runwarden", SERVICE_STOPPED, 15000, status),
                ERROR_SUCCESS);
    } else {
      EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    }
    if (c.own_suite_running) {
      EXPECT_EQ(asked, 0) << "its own suite needs no question";
    }
  }
}

// A service that is not running is not asked about suites, and the stop goes out all the same.
TEST_F(CloseTest, StoppedServiceIsNotAskedAboutSuites) {
  platform::scm::ServiceStatus status;
  platform::scm::Control("Runwarden", SERVICE_CONTROL_STOP, status);
  ASSERT_EQ(platform::scm::WaitForState("Runwarden", SERVICE_STOPPED, 15000, status),
            ERROR_SUCCESS);
  bool asked = false;
  ServiceStop stop([&] { return asked = true; });
  EXPECT_TRUE(stop.OnClose(false));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace ostrel::testing
