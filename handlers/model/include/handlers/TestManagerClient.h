// How the suite runner reaches the test manager class CKWO_TestManager of "root\QEVV1": a small
// interface, so that its callers do not depend on how the class is served. The WMI client is the
// one the system uses; another implementation may stand in where no test manager runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "handlers/RunRecords.h"
#include "platform/error.h"
#include "platform/types.h"

namespace handlers {

enum class TestCommand { kStop, kPause, kResume };

// What became of the test handler service behind the class, as its service manager tells it
// (asking it starts nothing).
enum class ServiceCondition {
  kUnknown,           // the service manager cannot be asked
  kRunning,           // running, starting, pausing or paused
  kStopping,          // asked to stop, and still ending its test programs
  kStoppedOnRequest,  // stopped after it was asked to stop
  kGone,              // ended without being asked (it crashed or was killed)
};

// Stopping or stopped on request: nothing may start it again.
inline bool StoppedOnRequest(ServiceCondition condition) {
  return condition == ServiceCondition::kStopping ||
         condition == ServiceCondition::kStoppedOnRequest;
}

// The method name of a command: "Stop", "Pause", "Resume".
const char* TestCommandName(TestCommand command);

// A test as the test manager lists it.
struct ListedTest {
  std::string test_name;
  std::string command_line;
  LONG mode = 0;
};

class ITestManagerClient {
 public:
  virtual ~ITestManagerClient() = default;

  // The class method Start with TestName, CommandLine and Mode (the mode as text), as a tool of
  // the running suite `suite_name`; *id gets the out parameter ID (0 when it cannot be read),
  // also when the start failed: then the service tried it, and may have recorded the failure
  // under that ID. A start whose ReturnValue is FALSE (the service did not start it) fails with
  // WBEM_E_FAILED; another failure is the call's own.
  virtual HRESULT Start(const std::string& suite_name, const std::string& test_name,
                        const std::string& command_line, const std::string& mode, DWORD* id) = 0;
  // The instance method on "CKWO_TestManager.ID=<id>".
  virtual HRESULT Command(TestCommand command, DWORD id) = 0;
  // The IDs of the managed tests of that name; an empty list when there is none.
  virtual HRESULT FindTests(const std::string& test_name, std::vector<DWORD>* ids) = 0;
  // Whether the test manager lists the ID. A failure means the answer is not known.
  virtual HRESULT IsManaged(DWORD id, bool* managed) = 0;
  // Every test the test manager lists under the ID: more than one when the service gave the id
  // twice. A failure means the answer is not known.
  virtual HRESULT Listed(DWORD id, std::vector<ListedTest>* tests) = 0;
  // Whether the system's own records hold a single test of the ID (the record a service wrote
  // of a start it tried and could not make).
  virtual HRESULT HasRecord(DWORD id, bool* recorded) = 0;
  // Whether every single test of the run of client id `id` (its own and its workers') that the
  // system recorded has finished (State 6); false when there is none.
  virtual HRESULT RunFinished(DWORD id, bool* finished) = 0;
  // The class method Cleanup.
  virtual HRESULT Cleanup() = 0;

  // The single-test instances of earlier runs that are still there (the cleanup could not reach
  // the service) are deleted, each class as the cleanup deletes it.
  virtual HRESULT ClearSingleTests() = 0;
  // The record of a run that the runner writes itself: a tool whose start never reached the
  // service.
  virtual HRESULT WriteRunRecord(const RunRecordValues& run) = 0;
  // Whether the service runs, was stopped, or went away.
  virtual ServiceCondition Service() { return ServiceCondition::kUnknown; }
  // The single tests of the run of client id `id` (its own and its workers') that ended
  // stopped (State 5) get `action` as their CurrentAction; finished ones are left as they are.
  virtual HRESULT MarkStoppedRun(DWORD id, const std::string& action) {
    (void)id;
    (void)action;
    return E_NOTIMPL;
  }
  // The IDs of every test the test manager lists.
  virtual HRESULT ManagedTests(std::vector<DWORD>* ids) {
    ids->clear();
    return S_OK;
  }
};

// The client over WMI: one connection to "root\QEVV1" per call, the connection kind found out,
// except for IsManaged, which the serial run asks from its timer thread as a plain client.
std::unique_ptr<ITestManagerClient> MakeWmiTestManagerClient();

}  // namespace handlers
