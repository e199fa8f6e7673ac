// The records of a run that someone other than its program writes into "root\QEVV1": the test
// handler service for a program that left none of its own or could not be started, the suite
// runner for a tool whose start never reached the service. They are written as the programs
// write theirs (the single test, its result, their association and a finding), so that every
// reader takes them for a run's own; and the deletion of the
// instances of one class, as the cleanup of earlier runs does it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

class CCWMIAccess;

namespace handlers {

// The five single-test classes, in the order the cleanup of earlier runs deletes them.
inline constexpr const char* kSingleTestClasses[] = {
    "CKWO_SingleTest", "CKWO_ManagedSingleTestResult", "CKWO_SingleTestResult",
    "CKWO_ManagedSingleTestError", "CKWO_SingleTestError"};

// The action and finding text of a run whose program ended without finishing it.
inline constexpr const char* kEndedUnexpectedlyText = "The test program ended unexpectedly.";
// The beginning of the action and finding text of a run whose program could not be started;
// the cause follows it.
inline constexpr const char* kNotStartedText = "The test program could not be started.";
// Why a serial run's tools did not run, and the action of its test that the service's stop
// ended: the service was stopped on request while the run was in progress.
inline constexpr const char* kServiceStoppedText =
    "The test handler service was stopped during the run.";
// Why a serial run's tools did not run: the suite was stopped before their turn.
inline constexpr const char* kSuiteStoppedText = "The test suite was stopped during the run.";
// Why a tool did not run: the service answered its start without starting it.
inline constexpr const char* kStartRefusedText = "The test handler service did not start it.";

// The counters of the result and error instances that the test programs share.
inline constexpr const char* kResultCounter = "CCKwo_SingleTestResultInstances";
inline constexpr const char* kErrorCounter = "CCKwo_SingleTestErrorInstances";

// The id the next instance of a counter's class gets, taken under the programs' counter mutex;
// 0xFFFF when the counters cannot be read, as the programs give it.
DWORD TakeInstanceId(const char* counter);

// Values of the current instance of `wmi`: 0 or the empty text when one cannot be read.
LONG InstanceNumber(CCWMIAccess& wmi, const char* name);
std::string InstanceText(CCWMIAccess& wmi, const char* name);
HRESULT PutInstanceText(CCWMIAccess& wmi, const char* name, const std::string& text);
HRESULT PutInstanceNumber(CCWMIAccess& wmi, const char* name, LONG number);
HRESULT PutInstanceShort(CCWMIAccess& wmi, const char* name, SHORT number);

// A warning with `text` linked to the result at `result_path` (its __PATH): error code 0, the
// round and subtest given, the time now, severity 1.
HRESULT WriteRunFinding(const std::string& result_path, const std::string& text, LONG round,
                        LONG subtest);

struct RunRecordValues {
  // The single test's ID.
  LONG id = 0;
  std::string test_name;
  std::string command_line;
  // The single test's action and the finding's text.
  std::string action;
  // When the run was started, in UTC seconds.
  long long started = 0;
};

// A run that ended before testing anything: its single test in State 5 with the action (an
// earlier run's instance of that ID is taken over, as a program takes it over), a result that
// reads as not testable (TestResult 2, its start time, no end time), their association, and
// the finding with the action's text.
HRESULT WriteRunRecord(const RunRecordValues& run);

// The single tests of the run of client id `client_id` (its own and its workers', whose IDs
// carry the client id in all but their low 8 bits) that ended stopped (State 5) get `action` as
// their CurrentAction; a finished one, or one still running, is left as it is.
HRESULT MarkStoppedRun(DWORD client_id, const std::string& action);

// The States of the single tests of the run of client id `client_id` (its own and its workers')
// that the system recorded; none when there is none.
HRESULT RunStates(DWORD client_id, std::vector<LONG>* states);

// Deletes every instance of the class by its relative path. The result of the last deletion,
// or of the enumeration when the class has no instance (WBEM_E_NOT_AVAILABLE at its end).
// `deleted` receives the number deleted.
HRESULT DeleteInstancesOf(std::string_view class_name, int* deleted);

}  // namespace handlers
