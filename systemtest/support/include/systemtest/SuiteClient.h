// A client of the suite in a machine of its own (SuiteMachineTest): the suite started, stopped
// and asked through CKWO_TestSuiteConfig, the live rows of CKWO_TestInfo and the findings read
// back, tools of the test's own added to the tool information, and suite files of its own.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/wmi.h"
#include "systemtest/SuiteMachine.h"

namespace systemtest {

class SuiteClientTest : public SuiteMachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A method of CKWO_TestSuiteConfig with text parameters.
  HRESULT Call(const char* method, const std::vector<std::pair<const char*, const char*>>& in,
               platform::wmi::Object* out);
  // Start with the suite file and suite: its ReturnValue text, "" when the call failed.
  std::string StartSuite(const std::string& file, const std::string& suite);
  // Whether the suite runs, as a client that outlives a restart of the WMI service asks it.
  bool SuiteRunning();

  std::vector<platform::wmi::Object> Rows(const char* class_name);
  // The live rows by test name.
  std::map<std::string, platform::wmi::Object> TestInfoByName();
  // The State of the live row of `test`, "" while it has none.
  std::string StateOf(const std::string& test);
  // The texts of the findings linked to the results of `test_name`.
  std::vector<std::string> FindingsOf(const std::string& test_name);
  static std::string Text(const platform::wmi::Object& object, const char* name);

  // Tools of the test's own in the installation's tool information: (Toolname, TestName, Exe,
  // the Quick call's arguments, "-y" when not given), each with a Global and a Quick call of
  // mode 0.
  void AddTools(const std::vector<std::array<std::string, 4>>& tools);
  // Programs of the test's own as tools: each file copied into the Tests folder under its name
  // (also its test name), its tool "<name>Tool" with these Quick arguments.
  struct OwnProgram {
    std::string name;
    std::string file;
    std::string arguments;
  };
  void AddProgramTools(const std::vector<OwnProgram>& programs);
  // How long one read of the managed tests (CKWO_TestManager) takes, as a client reads them.
  std::chrono::milliseconds TimedManagedQuery();
  // A suite file of its own: the tools at the quick level, all selected.
  void WriteSuite(const std::string& file, const std::string& name, const char* type,
                  const std::vector<std::string>& tools);
  // Sends `signal` to the machine's process of that program; with SIGKILL, waits for its end.
  void Signal(const char* program, int signal);

  std::unique_ptr<platform::wmi::Session> session_;
};

// The same in a machine that a member of the admin group made for the test may use: the group
// is the machine's admin group and may enter its root. Skipped where no test users can be made.
class MemberClientTest : public SuiteClientTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  platform::testing::ScopedTestGroup group_;
  platform::testing::ScopedTestUser member_{{group_.name()}};
};

}  // namespace systemtest
