// A machine of its own with the whole suite installed as an administrator installs it: the
// service in Bin, the memory and processor tests in Tests, the suite's Config files with a quick
// level of a few seconds on the least memory, the settings, every module registered and the
// schema of root\QEVV1 compiled, as the installation's register script does it. The test handler service is started through the service manager on
// request; at the end every process of the machine goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "platform/types.h"

namespace systemtest {

// Polls `done` every 50 ms until it holds; false at the bound.
bool WaitFor(const std::function<bool()>& done, int milliseconds);
// The process of the machine root that runs the program of that name, or 0.
pid_t ProcessNamed(const std::filesystem::path& root, const std::string& name);
// Runs a program to its end, bounded; its exit code, -1 when it did not end by itself.
int RunProgram(const std::vector<std::string>& args, int milliseconds = 60000);
// Runs a program as `user`, bounded; its exit code (-1 when it did not end by itself) and what
// it wrote to its output and its errors, together.
platform::testing::ChildResult RunProgramAs(const platform::testing::ScopedTestUser& user,
                                            const std::vector<std::string>& args,
                                            int milliseconds = 120000);

class SuiteMachineTest : public platform::testing::MachineRootTest {
 protected:
  static constexpr const char* kService = "Runwarden";

  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& install() const { return install_; }

  // The quick level's memory test given `seconds` (read by the service when a suite starts).
  void SetQuickDuration(int seconds);
  // The installation's suite files select only the tools whose programs this machine has in
  // its Tests folder: each other tool would have a record that it could not be started. Call it
  // before the suite configuration handler first reads them (it keeps its copies).
  void SelectOnlyInstalledTools();

  static void SetString(const char* key, const char* name, const std::string& value);
  static void SetDword(const char* key, const char* name, DWORD value);
  static DWORD ServiceState();
  static bool StartService();
  // Starts the service again after it ended without a stop while a suite ran: the suite's own
  // poll, whose call the end cut off, may activate it first, and then this start finds it
  // starting. True once it runs, whoever started it.
  static bool StartServiceAgain();
  static void StopService();

 private:
  static void ShortenQuickLevel(const std::filesystem::path& file);

  std::filesystem::path install_;
};

}  // namespace systemtest
