// The fixture of the service control manager's tests: a machine root with short stop and start
// bounds, test services built from the test service program, and a tear-down that stops
// whatever still runs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/testing.h"
#include "run_files.h"

namespace scm_test {

using platform::scm::ServiceConfig;
using platform::scm::ServiceDatabase;
using platform::scm::ServiceStatus;

inline constexpr DWORD kWaitMs = 15000;

class ScmTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override { SetBounds(5000, 2000); }

  // Stops whatever still runs, dependents before what they depend on.
  void TearDown() override {
    std::vector<std::string> names;
    ServiceDatabase::List(names);
    for (int pass = 0; pass < 4; ++pass) {
      bool any = false;
      for (const std::string& name : names) {
        ServiceStatus status;
        if (platform::scm::QueryStatus(name, status) != ERROR_SUCCESS ||
            status.state == SERVICE_STOPPED)
          continue;
        any = true;
        if (platform::scm::Control(name, SERVICE_CONTROL_STOP, status) == ERROR_SUCCESS)
          platform::scm::WaitForState(name, SERVICE_STOPPED, kWaitMs, status);
      }
      if (!any)
        break;
    }
    for (const std::string& name : names) {
      ServiceStatus status;
      if (platform::scm::QueryStatus(name, status) == ERROR_SUCCESS &&
          status.state != SERVICE_STOPPED) {
        ADD_FAILURE() << name << " did not stop";
        if (status.process_id != 0)
          ::kill(static_cast<pid_t>(status.process_id), SIGKILL);
      }
    }
    // Each supervisor is done with the machine root once it has let go of its lock.
    for (const std::string& name : names) {
      if (!platform::scm::detail::FileLock::Acquire(platform::scm::detail::FilesOf(name).lock,
                                                    kWaitMs))
        ADD_FAILURE() << "the supervisor of " << name << " did not end";
    }
  }

  // The bounds in HKLM\SYSTEM\CurrentControlSet\Control (the kill bound as text, as written
  // there by an installation).
  void SetBounds(DWORD start_ms, DWORD stop_ms) {
    platform::registry::Key root;
    platform::registry::Key control;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
              ERROR_SUCCESS);
    ASSERT_EQ(root.Create("SYSTEM\\CurrentControlSet\\Control", KEY_ALL_ACCESS, control),
              ERROR_SUCCESS);
    ASSERT_EQ(control.SetDword("ServicesPipeTimeout", start_ms), ERROR_SUCCESS);
    ASSERT_EQ(control.SetString("WaitToKillServiceTimeout", std::to_string(stop_ms)),
              ERROR_SUCCESS);
  }

  std::string LogPath(const std::string& name) const {
    return (machine_root() / (name + ".events")).string();
  }

  std::string OrderPath() const { return (machine_root() / "order").string(); }

  // The test service's command line with its log and `options`.
  std::string ImagePath(const std::string& name, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {WENDREL_HELPER_SCM_TEST_SERVICE, "--log", LogPath(name),
                                     "--order", OrderPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    return platform::JoinCommandLine(argv);
  }

  ServiceConfig TestService(const std::string& name, const std::vector<std::string>& options = {},
                            DWORD start_type = SERVICE_DEMAND_START,
                            std::vector<std::string> dependencies = {}) {
    ServiceConfig config;
    config.name = name;
    config.image_path = ImagePath(name, options);
    config.start_type = start_type;
    config.dependencies = std::move(dependencies);
    return config;
  }

  void Create(const ServiceConfig& config) {
    ASSERT_EQ(ServiceDatabase::Create(config), ERROR_SUCCESS) << config.name;
  }

  ServiceStatus WaitFor(const std::string& name, DWORD state) {
    ServiceStatus status;
    EXPECT_EQ(platform::scm::WaitForState(name, state, kWaitMs, status), ERROR_SUCCESS)
        << name << " never reached state " << state << ", is " << status.state;
    return status;
  }

  // Stopped, and its process has ended (a stopped report comes before the program's end).
  ServiceStatus WaitEnded(const std::string& name) {
    ServiceStatus status = WaitFor(name, SERVICE_STOPPED);
    for (int round = 0; round < 1500 && status.process_id != 0; ++round) {
      Sleep(10);
      platform::scm::QueryStatus(name, status);
    }
    EXPECT_EQ(status.process_id, 0u) << name << " did not end";
    return status;
  }

  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::vector<std::string> Events(const std::string& name) const { return Lines(LogPath(name)); }
};

}  // namespace scm_test
