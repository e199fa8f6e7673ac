// A machine root with a real wmid: the client starts it on first use; the fixture stops it at
// the end of each test and checks that it went.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/wmi.h"
#include "property_def.h"

namespace platform::wmi::testing {

class WmiTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The pid wmid wrote, 0 when none runs.
  pid_t WmidPid() const;
  // SIGTERM and a bounded wait; true when it ended.
  bool StopWmid();
  // The single-test-like schema in root\QEVV1: CKwo_SingleTest (ID key, TestName, State,
  // CurrentAction), CKwo_SingleTestResult, and the association CKWO_ManagedSingleTestResult.
  void MakeSchema();
  std::unique_ptr<Session> Open(const char* ns = "root\\QEVV1");

  // Runs a helper program to its end (bounded) and gives its exit code; its output in *out.
  int RunHelper(const std::vector<std::string>& args, std::string* out = nullptr);
};

// A number of a process's /proc status ("VmRSS:", "Threads:"), 0 when it is not there.
long ProcStatusValue(pid_t pid, const char* key);

// Stops the process with SIGSTOP and waits (bounded) until every one of its threads reads
// stopped: the signal takes effect only once one of them runs to take it, and until then
// another thread, woken by a request, can still answer. On a time-out it lets the process go on.
bool StopWhole(pid_t pid);

}  // namespace platform::wmi::testing
