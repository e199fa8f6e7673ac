// What the tool client tests share: a machine root holding a fake installation (the program
// folder <root>/install/Tests, its "Logfiles" folder beside it), a fresh program state per test,
// files, registry values, child processes and polling with generous bounds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/types.h"

namespace toolclient_test {

class ToolClientTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <root>/install: the installation root; its Tests folder is the program folder.
  std::filesystem::path install_root() const { return machine_root() / "install"; }
  std::filesystem::path program_folder() const { return install_root() / "Tests"; }
  std::filesystem::path logfiles() const { return install_root() / "Logfiles"; }
};

void WriteFile(const std::filesystem::path& path, const std::string& text);
std::string ReadFile(const std::filesystem::path& path);

// HKLM\SOFTWARE\Norvane\Wendrel\Param values.
void SetParamString(const char* name, const std::string& value);
void SetParamDword(const char* name, DWORD value);

// Polls `condition` until it holds or `limit_ms` have passed; its last answer.
bool WaitUntil(const std::function<bool()>& condition, int limit_ms = 10000);

// Runs the test child with `args` and this process's environment, its standard output going to
// `output` (a file); the exit status (as waitpid gives it), or -1 when it did not end in time.
struct Child {
  pid_t pid = -1;
};
Child StartChild(const std::vector<std::string>& args, const std::filesystem::path& output);
// The same for another program.
Child StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& output);
int WaitChild(Child child, int limit_ms);

}  // namespace toolclient_test
