// The close path: the main window's closing cancels the run and stops the test handler service
// only when this program ran a suite or started the service.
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

TEST_F(CloseTest, ServiceOthersUseKeepsRunning) {
  ServiceStop stop;
  EXPECT_FALSE(stop.OnClose());
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(CloseTest, ServiceThisProgramUsedIsStopped) {
  for (bool suite : {true, false}) {
    if (State() == SERVICE_STOPPED)
      StartService();
    ServiceStop stop;
    if (suite)
      stop.NoteSuiteStarted();
    else
      stop.NoteServiceStarted();
    EXPECT_TRUE(stop.OnClose());
    platform::scm::ServiceStatus status;
    EXPECT_EQ(platform::scm::WaitForState("Runwarden", SERVICE_STOPPED, 15000, status),
              ERROR_SUCCESS);
  }
}

}  // namespace
}  // namespace ostrel::testing
