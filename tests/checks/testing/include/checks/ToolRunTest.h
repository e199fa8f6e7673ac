// What the check tools' tests share: a machine root with the tool installed in a Tests folder,
// a real wmid with the schema of root\QEVV1, runs of the installed tool and its records as rows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/testing.h"
#include "platform/wmi_testing.h"

namespace checks::testing {

class ToolRunTest : public platform::testing::MachineRootTest {
 protected:
  // Installs `program` (a built tool) and "ExtEcs.xml" into the Tests folder.
  void Install(const std::string& program, const std::string& ext_ecs);
  // Enters COM and compiles the schema into the machine's wmid; ends it again in TearDown.
  void StartWmi(const std::string& mof);
  void TearDown() override;

  // Runs the installed tool to its end (bounded) in `folder` (the current one when empty).
  platform::testing::ChildResult Run(std::vector<std::string> args,
                                     const std::filesystem::path& folder = {});
  std::vector<platform::testing::InstanceRow> Rows(const char* class_name);

  std::filesystem::path tests() const { return machine_root() / "install" / "Tests"; }
  std::filesystem::path logfiles() const { return machine_root() / "install" / "Logfiles"; }

 private:
  std::string program_;
  bool wmi_ = false;
};

std::string ReadText(const std::filesystem::path& path);

// A machine whose one device has a module alias and no driver bound (problem 28), in a fake
// sysfs tree and module alias file below `root`; the environment points the device list there
// (and so the tools started from here) until the returned tree goes.
class DeviceWithoutDriver {
 public:
  explicit DeviceWithoutDriver(const std::filesystem::path& root);
  ~DeviceWithoutDriver();
  DeviceWithoutDriver(const DeviceWithoutDriver&) = delete;
  DeviceWithoutDriver& operator=(const DeviceWithoutDriver&) = delete;
  // Its finding as the device manager check reports it.
  static constexpr const char* kErrorText =
      "Name: PCI device 0000:00:1f.2, DeviceID: [PCI\\0000:00:1f.2], Problem: Install failed "
      "(28)";
};

}  // namespace checks::testing
